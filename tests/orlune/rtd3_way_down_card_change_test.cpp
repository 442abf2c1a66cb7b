// A card put in or taken out while the reader is on its way into runtime D3,
// to be woken by PME through wait-wake, is never lost: whether the change
// comes while card detection still raises interrupts, after detection went
// off and before the chip's wake is armed, or once the wake is armed with the
// chip still in D0, the driver serves the slot as it is now (a card that came
// is initialised, which takes the reader back to D0).
#include <functional>

#include "pq_power_fixture.h"

namespace {

using hwsim::pq::Access;
namespace reg = hwsim::pq::reg;

// The step of the way down right after which the card changes.
enum class Step {
    wake_requested, // the bus driver arms PME for the wait-wake request (detection on)
    detect_off,     // the driver turns card detection off (no wake armed yet)
    wake_armed,     // the driver arms the chip's wake (the chip still in D0)
    wake_checked,   // the driver has armed the wake and read the slots: only the wake sees it
};

struct WayDownCase {
    const char* name;
    Step step;
    bool insert; // else the card in the slot is taken out
};

const WayDownCase kCases[] = {
    {"insert_while_detection_is_on", Step::wake_requested, true},
    {"insert_after_detection_off", Step::detect_off, true},
    {"insert_once_the_wake_is_armed", Step::wake_armed, true},
    {"insert_once_the_slots_were_read", Step::wake_checked, true},
    {"remove_while_detection_is_on", Step::wake_requested, false},
    {"remove_after_detection_off", Step::detect_off, false},
    {"remove_once_the_wake_is_armed", Step::wake_armed, false},
    {"remove_once_the_slots_were_read", Step::wake_checked, false},
};

class PqRtd3WayDown : public pq_test::PqPowerTest, public ::testing::WithParamInterface<WayDownCase> {
protected:
    static bool detect_off(const hwsim::pq::JournalEntry& e)
    {
        return e.access == Access::write && e.addr == reg::kCardDetect && e.value == 0;
    }
    static bool wake_armed(const hwsim::pq::JournalEntry& e)
    {
        return e.access == Access::write && e.addr == reg::kPowerDown &&
               (e.value & (reg::kWakeOnInsert | reg::kWakeOnRemove));
    }
    // `change` right after the case's step.
    void at_step(Step step, std::function<void()> change)
    {
        const uint32_t pmcsr = reader->pm_capability() + hwsim::pci::PM_PMCSR;
        switch (step) {
        case Step::wake_requested:
            reader->trigger_after(
                [pmcsr](const hwsim::pq::JournalEntry& e) {
                    return e.access == Access::config_write && e.addr == pmcsr &&
                           (e.value & hwsim::pci::PMCSR_PME_ENABLE);
                },
                change);
            break;
        case Step::detect_off:
            reader->trigger_after(detect_off, change);
            break;
        case Step::wake_armed:
            reader->trigger_after(wake_armed, change);
            break;
        case Step::wake_checked: // the read turns detection on and off again
            reader->trigger_after(wake_armed, [this, change] { reader->trigger_after(detect_off, change); });
            break;
        }
    }
};

TEST_P(PqRtd3WayDown, TheCardChangeIsNotLost)
{
    const WayDownCase& c = GetParam();
    plug(hwsim::pq::kPq50C8);
    reader->set_bios_setting(0x80); // the firmware allows runtime D3
    hwsim::cards::SdCard* card = make_card("sdhc");
    if (!c.insert)
        reader->insert_sd(card);
    run([&] {
        ASSERT_EQ(load_and_start({{u"uExtRtMode", 1},
                                  {u"uExtRtd3Enable", 1},
                                  {u"uExtRtd3IdleTime", 2},
                                  {u"uExtRtd3WwEnable", 1},
                                  {u"uExtRtd3DelayToPwrUpDevice", 0},
                                  {u"uExtRtd3NewDevUseOldPolling", 0}}),
                  ntsim::pnp::DeviceState::Started);
        EXPECT_TRUE(wait_for([&] { return (pdx()->media_card.flags & 1) == (c.insert ? 0 : 1); }));
        bool changed = false;
        at_step(c.step, [&] {
            changed = true;
            if (c.insert)
                reader->insert_sd(card);
            else
                reader->remove_sd();
        });
        if (!wait_for([&] { return changed; }, 5000))
            ADD_FAILURE() << "the reader did not go down";
        else
            EXPECT_TRUE(wait_for([&] { return (pdx()->media_card.flags & 1) == (c.insert ? 1 : 0); }))
                << "the slot is served as it is now";
        finish();
    });
}

INSTANTIATE_TEST_SUITE_P(Steps, PqRtd3WayDown, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
