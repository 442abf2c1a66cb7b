// The reader's LED through the whole stack, as the chip shows it: dark with
// an empty slot, blinking while a card is initialised and while requests run,
// lit while the card is idle, dark again when the card leaves; on the chips'
// automatic LED and on the GPIO pin (pq10, or the automatic LED turned off).
#include <hwsim/pq/led.h>

#include <algorithm>

#include "pq_power_fixture.h"

namespace {

using hwsim::pq::Access;
using hwsim::pq::Led;

struct LedCase {
    const char* name;
    hwsim::pq::Variant chip;
    std::vector<pq_test::Setting> settings;
    bool chip_blinks; // the chip blinks the LED itself; otherwise the driver toggles the pin
};

const LedCase kCases[] = {
    {"pq20_automatic", hwsim::pq::kPq20, {}, true},
    {"pq50_automatic", hwsim::pq::kPq50C8, {}, true},
    {"pq10_gpio", hwsim::pq::kPq10, {}, false},
    {"pq20_gpio", hwsim::pq::kPq20, {{u"uExtPq20DisableAutoLed", 1}}, false},
};

class PqLedFollows : public pq_test::PqPowerTest, public ::testing::WithParamInterface<LedCase> {
protected:
    // What the LED showed since journal entry `from`, change by change.
    std::vector<Led> shown_since(size_t from)
    {
        std::vector<Led> v;
        const auto& entries = reader->journal().entries();
        for (size_t i = from; i < entries.size(); ++i)
            if (entries[i].access == Access::led)
                v.push_back(Led(entries[i].value));
        return v;
    }
    // The LED blinked: the chip blinked it, or the driver turned it on and off.
    bool blinked(const std::vector<Led>& shown) const
    {
        if (GetParam().chip_blinks)
            return std::find(shown.begin(), shown.end(), Led::blinking) != shown.end();
        return std::count(shown.begin(), shown.end(), Led::off) >= 1 &&
               std::count(shown.begin(), shown.end(), Led::on) >= 1;
    }
};

TEST_P(PqLedFollows, TheCardItsInitialisationAndItsRequests)
{
    const LedCase& c = GetParam();
    plug(c.chip);
    hwsim::cards::SdCard* card = make_card("sdhc");
    run([&] {
        ntsim_test::StandInDisk* disk = start_disk(c.settings);
        ASSERT_NE(disk, nullptr);
        EXPECT_EQ(reader->led(), Led::off) << "empty slot (uExtLedNoCard 0)";

        size_t mark = reader->journal().entries().size();
        reader->insert_sd(card);
        ASSERT_TRUE(wait_for([&] { return pdx()->sd->led_state == LED_CARD_IO; }, 5000));
        wait_ms(300);
        EXPECT_EQ(reader->led(), Led::on) << "card idle (uExtLedNoIo 1)";
        if (c.chip_blinks) {
            EXPECT_TRUE(blinked(shown_since(mark))) << "blinks while the card is initialised";
        }

        // A write long enough for the LED thread to see the reader busy.
        mark = reader->journal().entries().size();
        test_unit_ready(disk);
        EXPECT_EQ(disk->write(0, pattern(8000, 1), 512).status, STATUS_SUCCESS);
        EXPECT_TRUE(blinked(shown_since(mark))) << "blinks while requests run";
        wait_ms(300);
        EXPECT_EQ(reader->led(), Led::on) << "idle again";

        reader->remove_sd();
        ASSERT_TRUE(wait_for([&] { return reader->led() == Led::off; }, 2000)) << "dark once the card left";
        stop_disk();
    });
}

INSTANTIATE_TEST_SUITE_P(Chips, PqLedFollows, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LedCase>& i) { return std::string(i.param.name); });

} // namespace
