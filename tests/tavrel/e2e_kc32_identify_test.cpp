// Card identification on kc32 and kc53 over the built-in card profiles (the clock comes
// from the chip's SSC synthesiser).
#include "e2e_identify_table.h"

namespace {

using e2e_identify::identify_case;
using hwsim::cards::Voltage;
using hwsim::kc::ChipId;

const identify_case cases[] = {
    {"Kc32SdscV1", ChipId::kc32, "sdsc-v1", 0, 23500000, 4, Voltage::V3_3},
    {"Kc32SdscV2", ChipId::kc32, "sdsc-v2", SD_TYPE_HS, 49000000, 4, Voltage::V3_3},
    {"Kc32Sdhc", ChipId::kc32, "sdhc", SD_TYPE_HS, 49000000, 4, Voltage::V3_3},
    {"Kc32Sdxc", ChipId::kc32, "sdxc", SD_TYPE_HS, 49000000, 4, Voltage::V3_3},
    {"Kc32Sduc", ChipId::kc32, "sduc", SD_TYPE_HS, 49000000, 4, Voltage::V3_3},
    {"Kc32Sdr50", ChipId::kc32, "uhs-sdr50", SD_TYPE_SDR50, 98000000, 4, Voltage::V1_8},
    {"Kc32Sdr104", ChipId::kc32, "uhs-sdr104", SD_TYPE_SDR104, 206000000, 4, Voltage::V1_8},
    // DDR50 cards also take SDR50, which the default speed priority puts first.
    {"Kc32Ddr50", ChipId::kc32, "uhs-ddr50", SD_TYPE_SDR50, 98000000, 4, Voltage::V1_8},
    {"Kc53SdscV1", ChipId::kc53, "sdsc-v1", 0, 23500000, 4, Voltage::V3_3},
    {"Kc53Sdhc", ChipId::kc53, "sdhc", SD_TYPE_HS, 49000000, 4, Voltage::V3_3},
    {"Kc53Sduc", ChipId::kc53, "sduc", SD_TYPE_HS, 49000000, 4, Voltage::V3_3},
    {"Kc53Sdr50", ChipId::kc53, "uhs-sdr50", SD_TYPE_SDR50, 98000000, 4, Voltage::V1_8},
    {"Kc53Sdr104", ChipId::kc53, "uhs-sdr104", SD_TYPE_SDR104, 206000000, 4, Voltage::V1_8},
};

class E2eKc32Identify : public e2e_identify::IdentifyTest {};

TEST_P(E2eKc32Identify, ModeBusCapacityAndData) { check_mode_bus_capacity_and_data(); }

INSTANTIATE_TEST_SUITE_P(Cases, E2eKc32Identify, ::testing::ValuesIn(cases), e2e_identify::case_name);

} // namespace
