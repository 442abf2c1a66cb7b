// Card identification on kc32 and kc53 over the built-in card profiles (the clock comes
// from the chip's SSC synthesiser).
#include "e2e_identify_table.h"

namespace {

using e2e_identify::identify_case;
using hwsim::cards::Voltage;
using hwsim::kc::ChipId;

constexpr ULONG EMMC_DDR52 = SD_TYPE_MMC | SD_TYPE_MMC_SECTOR | SD_TYPE_MMC_DDR52 | SD_TYPE_MMC_4BIT;
// kc53's own settings leave MMC out; a board that takes MMC cards says so.
constexpr const char* TAKES_MMC = "\"SupportMMC\"=dword:00000001\n";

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
    // DDR200 at 400 MHz from kc32's synthesiser and 360 MHz from kc53's, halved for the card.
    {"Kc32Ddr200", ChipId::kc32, "uhs-ddr200", SD_TYPE_DDR200, 200000000, 4, Voltage::V1_8},
    // kc32 has no SD Express hand-over: the Express card is a UHS-I card there.
    {"Kc32SdExpress", ChipId::kc32, "sd-express", SD_TYPE_SDR104, 206000000, 4, Voltage::V1_8},
    // MMC cards at the common high-speed clock: 49 MHz on the card, not the chips' MMC 4.x
    // clock of 196 MHz.
    {"Kc32Mmc3", ChipId::kc32, "mmc3", SD_TYPE_MMC, 23500000, 1, Voltage::V3_3},
    {"Kc32Emmc4", ChipId::kc32, "emmc4", EMMC_DDR52, 49000000, 4, Voltage::V3_3},
    {"Kc32Emmc51", ChipId::kc32, "emmc51", EMMC_DDR52, 49000000, 4, Voltage::V3_3},
    {"Kc53SdscV1", ChipId::kc53, "sdsc-v1", 0, 23500000, 4, Voltage::V3_3},
    {"Kc53Sdhc", ChipId::kc53, "sdhc", SD_TYPE_HS, 49000000, 4, Voltage::V3_3},
    {"Kc53Sduc", ChipId::kc53, "sduc", SD_TYPE_HS, 49000000, 4, Voltage::V3_3},
    {"Kc53Sdr50", ChipId::kc53, "uhs-sdr50", SD_TYPE_SDR50, 98000000, 4, Voltage::V1_8},
    {"Kc53Sdr104", ChipId::kc53, "uhs-sdr104", SD_TYPE_SDR104, 206000000, 4, Voltage::V1_8},
    {"Kc53Ddr200", ChipId::kc53, "uhs-ddr200", SD_TYPE_DDR200, 180000000, 4, Voltage::V1_8},
    {"Kc53Mmc3", ChipId::kc53, "mmc3", SD_TYPE_MMC, 23500000, 1, Voltage::V3_3, TAKES_MMC},
    {"Kc53Emmc4", ChipId::kc53, "emmc4", EMMC_DDR52, 49000000, 4, Voltage::V3_3, TAKES_MMC},
    {"Kc53Emmc51", ChipId::kc53, "emmc51", EMMC_DDR52, 49000000, 4, Voltage::V3_3, TAKES_MMC},
};

class E2eKc32Identify : public e2e_identify::IdentifyTest {};

TEST_P(E2eKc32Identify, ModeBusCapacityAndData) { check_mode_bus_capacity_and_data(); }

INSTANTIATE_TEST_SUITE_P(Cases, E2eKc32Identify, ::testing::ValuesIn(cases), e2e_identify::case_name);

// With its own settings kc53 offers no MMC: an eMMC card fails the SD identification and
// is never asked as an MMC card (no CMD1).
TEST_F(E2eKc32Identify, Kc53LeavesMmcOutByDefault)
{
    reader_test::ReaderSetup setup;
    setup.chip = ChipId::kc53;
    setup.card = "emmc4";
    setup.card_inserted = false;
    run_reader(setup, [&] {
        const size_t from = mark();
        insert_card();
        EXPECT_FALSE(wait_ready());
        EXPECT_FALSE(commands_since(from, {0}).empty()) << "the card was tried as an SD card";
        EXPECT_TRUE(commands_since(from, {1}).empty()) << "no MMC identification";
    });
}

} // namespace
