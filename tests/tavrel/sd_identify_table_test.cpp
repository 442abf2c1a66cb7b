// Identification over the card profiles on kc31 and kc31a: the card is reset through the
// "sd" class with the chip's own tables and options, then checked for the mode, the
// card clock, the bus as the card sees it, the capacity, write protection and a known
// sector read back through the protocol's own read.
#include "sd_fixture.h"

namespace {

using hwsim::cards::CardProfile;
using hwsim::cards::Timing;
using hwsim::cards::Voltage;
using sd_test::builtin;

CardProfile with_device_type(const char* base, uint8_t type)
{
    CardProfile p = builtin(base);
    p.ext_csd[hwsim::cards::ext_csd::kDeviceType] = type;
    return p;
}
CardProfile locked_sdhc()
{
    CardProfile p = builtin("sdhc");
    p.password = {0x31, 0x32, 0x33, 0x34};
    return p;
}
CardProfile csd_write_protected_sdhc()
{
    CardProfile p = builtin("sdhc");
    hwsim::cards::set_field(p.csd, hwsim::cards::csd::kTmpWriteProtect, hwsim::cards::csd::kTmpWriteProtect, 1);
    hwsim::cards::seal_crc(p.csd);
    return p;
}

constexpr ULONG MMC = SD_TYPE_MMC;
constexpr ULONG MODE_BITS = 0x7F01; // mode and bus bits of sd_type

struct id_case {
    const char* name;
    CardProfile (*profile)();
    ULONG speed_prior; // 0: the chip's
    bool wp_switch;
    // expected
    int result;     // 0 identified, else any failure
    ULONG type;     // sd_type & MODE_BITS
    ULONG clock;    // sd_clock (MHz)
    uint32_t bus_hz;
    unsigned width;
    Timing timing;
    Voltage signalling;
    ULONGLONG sectors;
    bool wp;
    bool locked;
};

#define CARD(n) [] { return builtin(n); }
const id_case cases[] = {
    {"SdscV1", CARD("sdsc-v1"), 0, false, 0, 0, 47, 23500000, 4, Timing::DefaultSpeed, Voltage::V3_3, 1048576, false, false},
    {"SdscV2", CARD("sdsc-v2"), 0, false, 0, SD_TYPE_HS, 98, 49000000, 4, Timing::HighSpeed, Voltage::V3_3, 4194304, false, false},
    {"Sdhc", CARD("sdhc"), 0, false, 0, SD_TYPE_HS, 98, 49000000, 4, Timing::HighSpeed, Voltage::V3_3, 16777216, false, false},
    {"Sdxc", CARD("sdxc"), 0, false, 0, SD_TYPE_HS, 98, 49000000, 4, Timing::HighSpeed, Voltage::V3_3, 134217728, false, false},
    // The chips do not offer the SDUC handshake (HO2T), so the card never leaves busy.
    {"SducUnsupported", CARD("sduc"), 0, false, 1, 0, 0, 0, 0, Timing::DefaultSpeed, Voltage::V3_3, 0, false, false},
    {"UhsSdr50", CARD("uhs-sdr50"), 0, false, 0, SD_TYPE_SDR50, 98, 98000000, 4, Timing::Sdr50, Voltage::V1_8, 67108864, false, false},
    {"UhsSdr104", CARD("uhs-sdr104"), 0, false, 0, SD_TYPE_SDR104, 203, 203000000, 4, Timing::Sdr104, Voltage::V1_8, 134217728, false, false},
    {"UhsDdr50First", CARD("uhs-ddr50"), 0x01020304, false, 0, SD_TYPE_DDR50, 98, 49000000, 4, Timing::Ddr50, Voltage::V1_8, 134217728, false, false},
    {"UhsDdr50ByChipPriority", CARD("uhs-ddr50"), 0, false, 0, SD_TYPE_SDR50, 98, 98000000, 4, Timing::Sdr50, Voltage::V1_8, 134217728, false, false},
    {"Mmc3", CARD("mmc3"), 0, false, 0, MMC, 47, 23500000, 1, Timing::DefaultSpeed, Voltage::V3_3, 262144, false, false},
    // No 8-bit bus and no HS200 on these chips: the HS200 card runs DDR52 on four lines.
    {"EmmcHs200", CARD("emmc51"), 0, false, 0, MMC | SD_TYPE_MMC_SECTOR | SD_TYPE_MMC_DDR52 | SD_TYPE_MMC_4BIT, 98, 49000000, 4, Timing::Ddr50, Voltage::V3_3, 33554432, false, false},
    {"EmmcDdr52", CARD("emmc4"), 0, false, 0, MMC | SD_TYPE_MMC_SECTOR | SD_TYPE_MMC_DDR52 | SD_TYPE_MMC_4BIT, 98, 49000000, 4, Timing::Ddr50, Voltage::V3_3, 8388608, false, false},
    {"EmmcHs52", [] { return with_device_type("emmc4", 0x03); }, 0, false, 0, MMC | SD_TYPE_MMC_SECTOR | SD_TYPE_MMC_HS52 | SD_TYPE_MMC_4BIT, 98, 49000000, 4, Timing::HighSpeed, Voltage::V3_3, 8388608, false, false},
    // A locked card is identified but stays at default speed on one line, and refuses data.
    {"Locked", locked_sdhc, 0, false, 0, 0, 47, 23500000, 1, Timing::DefaultSpeed, Voltage::V3_3, 16777216, false, true},
    {"CsdWriteProtected", csd_write_protected_sdhc, 0, false, 0, SD_TYPE_HS, 98, 49000000, 4, Timing::HighSpeed, Voltage::V3_3, 16777216, true, false},
    {"SwitchWriteProtected", CARD("sdhc"), 0, true, 0, SD_TYPE_HS, 98, 49000000, 4, Timing::HighSpeed, Voltage::V3_3, 16777216, true, false},
};
#undef CARD

void PrintTo(const id_case& c, std::ostream* os) { *os << c.name; }

struct chip_case {
    const char* name;
    size_t index;
};
void PrintTo(const chip_case& c, std::ostream* os) { *os << c.name; }
const chip_case chips[] = {{"kc31", kc31_test::KC31}, {"kc31a", kc31_test::KC31A}};

class SdIdentifyTable : public sd_test::SdTest,
                        public ::testing::WithParamInterface<std::tuple<chip_case, id_case>> {
protected:
    SdIdentifyTable() : SdTest(std::get<0>(GetParam()).index) {}
};

TEST_P(SdIdentifyTable, ModeClockBusCapacityProtectionAndASector)
{
    const id_case& k = std::get<1>(GetParam());
    use_card(k.profile());
    model->set_write_protect_switch(k.wp_switch);
    std::vector<UCHAR> known(512);
    for (size_t i = 0; i < known.size(); i++)
        known[i] = UCHAR(i * 13 + 7);
    run_card([&] {
        if (k.speed_prior != 0)
            c()->option.SdSpeedPrior = k.speed_prior;
        fill_card(2048, known);
        const int result = reset_card();
        if (k.result != 0) {
            EXPECT_NE(result, 0);
            EXPECT_EQ(sd_record()->capacity, 0u);
            return;
        }
        ASSERT_EQ(result, 0);
        EXPECT_EQ(sd()->sd_type & MODE_BITS, k.type);
        EXPECT_EQ(sd()->sd_clock, k.clock);
        EXPECT_EQ(model->conditions().clock_hz, k.bus_hz);
        EXPECT_EQ(model->conditions().width, k.width);
        EXPECT_EQ(model->width(), k.width) << "host and card agree on the bus";
        EXPECT_EQ(model->conditions().timing, k.timing);
        EXPECT_EQ(model->conditions().signalling, k.signalling);
        EXPECT_EQ(sd_record()->capacity, k.sectors);
        EXPECT_EQ(sd_record()->capacity * 512, model->profile().capacity());
        EXPECT_EQ((sd_record()->flags & CARD_WP) != 0, k.wp);
        EXPECT_EQ((sd()->sd_lock_status & SD_LOCK_LOCKED) != 0, k.locked);
        EXPECT_EQ((sd_record()->flags & CARD_LOCKED_A) != 0, k.locked) << "the core refuses the card's data";
        if (k.locked)
            EXPECT_TRUE(read_sector(2048).empty()) << "a locked card refuses data";
        else
            EXPECT_EQ(read_sector(2048), known);
    });
}

INSTANTIATE_TEST_SUITE_P(Cards, SdIdentifyTable, ::testing::Combine(::testing::ValuesIn(chips), ::testing::ValuesIn(cases)),
                         [](const ::testing::TestParamInfo<std::tuple<chip_case, id_case>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

} // namespace
