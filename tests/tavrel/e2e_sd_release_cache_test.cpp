// The release of a card whose cache is on (an eject through START STOP UNIT): with the
// cache allowed, the cache is flushed before the slot's power goes: an
// eMMC card through EXT_CSD FLUSH_CACHE, an SD card through its performance-enhancement
// function (CMD49 to the flush bit, CMD48 until it clears), followed by the power-off
// notification (the power-management page read, its notify byte written, read until the
// card is ready). The SD card is marked as having its cache on, as the cache enable at
// identification does on a reader whose chip allows it. A card without the extension
// registers fails the flush, and is then not told that it may lose power safely.
#include "e2e_sd_fixture.h"

namespace e2e_sd {
namespace {

constexpr ULONG EMMC_FLUSH = 0x03200100;     // CMD6: EXT_CSD FLUSH_CACHE = 1
constexpr ULONG SD_FLUSH = 0x14020A01;       // CMD49: function 2, mask write of 0x105 bit 0
constexpr ULONG SD_POWER_PAGE = 0x080001FF;  // CMD48/49: function 1, page 0, 512 bytes
constexpr ULONG SD_PERF_PAGE = 0x100001FF;   // CMD48: function 2, page 0, 512 bytes

struct ReleaseCase {
    const char* name;
    const char* card;
    bool queueing; // cq_seq_enable
    std::vector<SdCommand> flush;
    reader_test::ChipId chip = reader_test::ChipId::kc31;
    int ic_version = -1; // the chip's IC version; -1: the model's own
};

const std::vector<SdCommand> sd_flush_and_notify = {
    {49, SD_FLUSH}, {48, SD_PERF_PAGE}, {48, SD_PERF_PAGE}, // until the card has cleared the flush bit
    {48, SD_POWER_PAGE}, {49, SD_POWER_PAGE}, {48, SD_POWER_PAGE}, {48, SD_POWER_PAGE}}; // notify, until ready

// kc32, the kc41 family and kc51 have releases of their own. A cache that is on is flushed
// whatever turned it on: an eMMC card's by the cache setting without command queueing,
// kc51's before IC version 3, on every chip of the kc41 family.
const ReleaseCase cases[] = {
    {"Emmc", "emmc51", true, {{6, EMMC_FLUSH}}},
    {"EmmcWithoutQueueing", "emmc51", false, {{6, EMMC_FLUSH}}},
    {"SdFlushFails", "sdhc", true, {{49, SD_FLUSH}}},
    {"Sd", "a2-sdr104", true, sd_flush_and_notify},
    {"SdWithoutQueueing", "sdhc", false, {{49, SD_FLUSH}}},
    {"Kc51Sd", "a2-sdr104", true, sd_flush_and_notify, reader_test::ChipId::kc51},
    {"Kc51Emmc", "emmc51", true, {{6, EMMC_FLUSH}}, reader_test::ChipId::kc51},
    {"Kc51SdFlushFails", "sdhc", true, {{49, SD_FLUSH}}, reader_test::ChipId::kc51},
    {"Kc51Ic2", "a2-sdr104", true, sd_flush_and_notify, reader_test::ChipId::kc51, 2},
    {"Kc32EmmcWithoutQueueing", "emmc51", false, {{6, EMMC_FLUSH}}, reader_test::ChipId::kc32},
    {"Kc32Sd", "a2-sdr104", true, sd_flush_and_notify, reader_test::ChipId::kc32},
    {"Kc53Sd", "a2-sdr104", true, sd_flush_and_notify, reader_test::ChipId::kc53},
    {"Kc41Emmc", "emmc51", false, {{6, EMMC_FLUSH}}, reader_test::ChipId::kc41},
    {"Kc42aEmmc", "emmc51", true, {{6, EMMC_FLUSH}}, reader_test::ChipId::kc42a},
    {"Kc42aSd", "a2-sdr104", true, sd_flush_and_notify, reader_test::ChipId::kc42a},
    {"Kc41SdWithoutQueueing", "a2-sdr104", false, sd_flush_and_notify, reader_test::ChipId::kc41},
};

class E2eSdReleaseCache : public SdReaderTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(E2eSdReleaseCache, FlushedBeforeThePowerGoes)
{
    const ReleaseCase& k = GetParam();
    reader_test::ReaderSetup setup;
    setup.card = k.card;
    setup.chip = k.chip;
    if (k.ic_version >= 0)
        setup.firmware = [this, v = uint8_t(k.ic_version)](hwsim::Machine&) { function().chip().set_ic_version(v); };
    run_sd(
        setup,
        [&] {
            sd()->cache_on = 1;
            const size_t from = mark();
            ASSERT_EQ(disk()->execute({0x1B, 0, 0, 0, 0x02, 0}, SRB_FLAGS_NO_DATA_TRANSFER, nullptr, 0).srb_status,
                      SRB_STATUS_SUCCESS);
            EXPECT_FALSE(sd_record()->flags & CARD_READY) << "ejected";
            EXPECT_EQ(commands_since(from, {6, 48, 49}), k.flush);
        },
        [&](cr* c) {
            c->option.cq_cache_enable = 1;
            c->option.cq_seq_enable = k.queueing ? 1 : 0;
        });
}

INSTANTIATE_TEST_SUITE_P(Cards, E2eSdReleaseCache, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace e2e_sd
