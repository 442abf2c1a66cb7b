// The reader's LED as its registers drive it (the automatic LED of pq20 and
// pq50, the GPIO pin of every chip), each change journalled.
#include "pq_fixture.h"

namespace pqtest {
namespace {

struct LedCase {
    const char* what;
    Variant v;
    uint8_t auto_led; // 0x51
    uint8_t output;   // 0x61
    uint8_t level;    // 0x63
    Led shows;
};

const LedCase kCases[] = {
    {"automatic on", kPq20, 0x03, 0, 0, Led::on},
    {"automatic blink, initialisation", kPq50C8, 0x05, 0, 0, Led::blinking},
    {"automatic blink, activity", kPq50Mp, 0x09, 0, 0, Led::blinking},
    {"automatic off, GPIO dark", kPq20, 0x00, 0, 0, Led::off},
    {"automatic off, GPIO lit", kPq20, 0x00, 1, 1, Led::on},
    {"automatic on outweighs a dark GPIO", kPq50B8, 0x03, 1, 0, Led::on},
    {"pq10 has no automatic LED", kPq10, 0x03, 0, 0, Led::off},
    {"pq10 GPIO lit", kPq10, 0x00, 1, 1, Led::on},
    {"pq10 GPIO level without output", kPq10, 0x00, 0, 1, Led::off},
    {"pq10 GPIO output at low level", kPq10, 0x00, 1, 0, Led::off},
};

class PqLed : public ::testing::TestWithParam<LedCase> {};

TEST_P(PqLed, ShowsWhatItsRegistersDrive)
{
    const LedCase& c = GetParam();
    PqMachine m(c.v);
    EXPECT_EQ(m.fn.led(), Led::off) << "dark after power-on";
    m.wr(reg::kGpioLedLevel, c.level);
    m.wr(reg::kGpioLedOutput, c.output);
    m.wr(reg::kAutoLed, c.auto_led);
    EXPECT_EQ(m.fn.led(), c.shows);
    size_t changes = 0;
    for (const JournalEntry& e : m.fn.journal().entries())
        if (e.access == Access::led) {
            changes++;
            EXPECT_EQ(e.value, uint32_t(c.shows));
        }
    EXPECT_EQ(changes, c.shows == Led::off ? 0u : 1u) << "one entry per change";
}

INSTANTIATE_TEST_SUITE_P(Table, PqLed, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LedCase>& i) { return case_name(i.param.what); });

// Power loss returns the LED registers to 0: the LED goes dark, and says so.
TEST(PqLedPower, D3coldDarkensTheLed)
{
    PqMachine m(kPq50C8);
    m.wr(reg::kAutoLed, reg::kAutoLedOn);
    ASSERT_EQ(m.fn.led(), Led::on);
    m.machine.set_main_power(PqMachine::kBus, 0, 0, false);
    EXPECT_EQ(m.fn.led(), Led::off);
    const auto& entries = m.fn.journal().entries();
    ASSERT_GT(entries.size(), 0u);
    EXPECT_EQ(entries[entries.size() - 1].access, Access::led);
    EXPECT_EQ(entries[entries.size() - 1].value, uint32_t(Led::off));
}

} // namespace
} // namespace pqtest
