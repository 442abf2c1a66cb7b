// Card identification on kc61b over the built-in card profiles: the card powered in
// steps behind the chip's power switch, its pads on the chip's own bank field, and a
// sector written and read back through the disk. The clocks come from kc61b's
// synthesiser (5/4 x (N + 2) MHz with N = 4f / 5 - 2): 202.5 MHz for SDR104, 97.5 for
// SDR50, 48.75 for high speed. DDR50 cards take SDR50, first in the default speed
// priority; DDR200 and SD Express cards run as SDR104 cards. kc61b offers the 8-bit MMC
// bus.
#include "e2e_identify_table.h"

namespace {

using e2e_identify::identify_case;
using hwsim::cards::Voltage;
using hwsim::kc::ChipId;

constexpr ULONG EMMC_DDR52 = SD_TYPE_MMC | SD_TYPE_MMC_SECTOR | SD_TYPE_MMC_DDR52 | SD_TYPE_MMC_8BIT;

const identify_case cases[] = {
    {"SdscV1", ChipId::kc61b, "sdsc-v1", 0, 23125000, 4, Voltage::V3_3},
    {"SdscV2", ChipId::kc61b, "sdsc-v2", SD_TYPE_HS, 48750000, 4, Voltage::V3_3},
    {"Sdhc", ChipId::kc61b, "sdhc", SD_TYPE_HS, 48750000, 4, Voltage::V3_3},
    {"Sdxc", ChipId::kc61b, "sdxc", SD_TYPE_HS, 48750000, 4, Voltage::V3_3},
    {"Sdr50", ChipId::kc61b, "uhs-sdr50", SD_TYPE_SDR50, 97500000, 4, Voltage::V1_8},
    {"Sdr104", ChipId::kc61b, "uhs-sdr104", SD_TYPE_SDR104, 202500000, 4, Voltage::V1_8},
    {"Ddr50", ChipId::kc61b, "uhs-ddr50", SD_TYPE_SDR50, 97500000, 4, Voltage::V1_8},
    {"Ddr200", ChipId::kc61b, "uhs-ddr200", SD_TYPE_SDR104, 202500000, 4, Voltage::V1_8},
    {"SdExpress", ChipId::kc61b, "sd-express", SD_TYPE_SDR104, 202500000, 4, Voltage::V1_8},
    {"Mmc3", ChipId::kc61b, "mmc3", SD_TYPE_MMC, 23125000, 1, Voltage::V3_3},
    {"Emmc4", ChipId::kc61b, "emmc4", EMMC_DDR52, 48750000, 8, Voltage::V3_3},
};

class E2eKc61bIdentify : public e2e_identify::IdentifyTest {};

TEST_P(E2eKc61bIdentify, ModeBusCapacityAndData) { check_mode_bus_capacity_and_data(); }

INSTANTIATE_TEST_SUITE_P(Cases, E2eKc61bIdentify, ::testing::ValuesIn(cases), e2e_identify::case_name);

} // namespace
