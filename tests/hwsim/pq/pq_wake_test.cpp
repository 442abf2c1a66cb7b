// Which card changes wake a powered-down pq reader (PME), per chip and step:
// the power-down control 0x52 and the function options 0xF1 as software left
// them, in D3hot and in D3cold.
#include "pq_fixture.h"

namespace pqtest {
namespace {

enum class Off { hot, cold };

struct WakeCase {
    const char* name;
    Variant variant;
    uint8_t power_down;   // 0x52 before the power-down
    uint8_t options;      // 0xF1 before the power-down
    Off state;
    bool wake_on_insert;
    bool wake_on_remove;
};

constexpr uint8_t kBothHot = reg::kWakeOnInsert | reg::kWakeOnRemove;
constexpr uint8_t kBothCold = reg::kWakeOnInsertD3cold | reg::kWakeOnRemoveD3cold;

const WakeCase kCases[] = {
    // No wake enables: every change wakes unless autowake is off.
    {"pq10_any_change", kPq10, 0, 0, Off::hot, true, true},
    {"pq10_cold", kPq10, 0, 0, Off::cold, true, true},
    {"pq20_any_change", kPq20, 0, 0, Off::hot, true, true},
    {"pq20_autowake_off", kPq20, reg::kPmeAutowakeOff, 0, Off::hot, false, false},
    {"pq20_autowake_off_cold", kPq20, reg::kPmeAutowakeOff, 0, Off::cold, false, false},
    {"shuttle_any_change", kPq50Shuttle, 0, 0, Off::hot, true, true},
    {"mp_any_change", kPq50Mp, 0, 0, Off::hot, true, true},
    {"mp_options_autowake_off", kPq50Mp, 0, reg::kFunOptAutowakeOff, Off::hot, false, false},
    {"mp_wake_bits_mean_nothing", kPq50Mp, reg::kWakeOnRemove, 0, Off::hot, true, true},
    // From B8: only the enabled change wakes.
    {"b8_nothing_enabled", kPq50B8, 0, 0, Off::hot, false, false},
    {"b8_remove_only", kPq50B8, reg::kWakeOnRemove, 0, Off::hot, false, true},
    {"b8_insert_only", kPq50B8, reg::kWakeOnInsert, 0, Off::hot, true, false},
    {"b8_autowake_off_wins", kPq50B8, kBothHot | reg::kPmeAutowakeOff, 0, Off::hot, false, false},
    {"c8_insert_only", kPq50C8, reg::kWakeOnInsert, 0, Off::hot, true, false},
    {"c8_cold_forms_do_not_wake_hot", kPq50C8, kBothCold, 0, Off::hot, false, false},
    {"c8_hot_forms_do_not_wake_cold", kPq50C8, kBothHot, 0, Off::cold, false, false},
    {"c8_cold_remove", kPq50C8, reg::kWakeOnRemove | reg::kWakeOnRemoveD3cold, 0, Off::cold, false, true},
    {"c8_cold_insert", kPq50C8, reg::kWakeOnInsert | reg::kWakeOnInsertD3cold, 0, Off::cold, true, false},
};

class PqWake : public ::testing::TestWithParam<WakeCase> {
protected:
    // Insert or remove a card with the reader powered down as the case says;
    // whether PME was signalled.
    static bool change_wakes(const WakeCase& c, bool insert)
    {
        PqMachine m(c.variant);
        m.set_cfg(m.fn.pm_capability() + pci::PM_PMCSR, 2, pci::PMCSR_PME_ENABLE);
        m.wr(reg::kCardDetect, reg::kDetectOn);
        m.wr(reg::kPowerDown, c.power_down);
        m.wr(reg::kFunctionOptions, c.options);
        if (!insert)
            m.fn.insert_sd(&m.card);
        m.set_power_state(3);
        if (c.state == Off::cold)
            m.machine.set_main_power(PqMachine::kBus, 0, 0, false);
        const size_t before = m.sink.pmes.size();
        if (insert)
            m.fn.insert_sd(&m.card);
        else
            m.fn.remove_sd();
        return m.sink.pmes.size() > before;
    }
};

TEST_P(PqWake, OnlyEnabledChangesSignalPme)
{
    const WakeCase& c = GetParam();
    EXPECT_EQ(change_wakes(c, true), c.wake_on_insert) << "insertion";
    EXPECT_EQ(change_wakes(c, false), c.wake_on_remove) << "removal";
}

INSTANTIATE_TEST_SUITE_P(Steps, PqWake, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A wake enable set in D0 does not turn a change in D0 into PME: the change
// is a card-detect interrupt there.
TEST(PqWakeD0, ChangesInD0StayInterrupts)
{
    PqMachine m(kPq50C8);
    m.set_cfg(m.fn.pm_capability() + pci::PM_PMCSR, 2, pci::PMCSR_PME_ENABLE);
    m.wr(reg::kCardDetect, reg::kDetectOn);
    m.wr(reg::kPowerDown, kBothHot);
    m.wr(reg::kSdEnable, irq::kInsert, 4);
    m.fn.insert_sd(&m.card);
    EXPECT_TRUE(m.sink.pmes.empty());
    EXPECT_EQ(m.rd(reg::kSdStatus, 4) & irq::kInsert, irq::kInsert);
}

// With card detect off in D0 (the driver on its way into D3) a change has no
// interrupt to go to: the wake logic takes it, so the enabled change signals
// PME, the other does not, and no interrupt status latches.
TEST(PqWakeD0, ChangesInD0WithDetectOffGoToTheWake)
{
    PqMachine m(kPq50C8);
    m.set_cfg(m.fn.pm_capability() + pci::PM_PMCSR, 2, pci::PMCSR_PME_ENABLE);
    m.wr(reg::kSdEnable, irq::kInsert | irq::kRemove, 4);
    m.fn.insert_sd(&m.card);
    m.wr(reg::kCardDetect, 0);
    m.wr(reg::kPowerDown, reg::kWakeOnInsert);
    m.fn.remove_sd();
    EXPECT_TRUE(m.sink.pmes.empty()) << "a removal is not armed";
    m.fn.insert_sd(&m.card);
    EXPECT_EQ(m.sink.pmes.size(), 1u) << "the armed insertion wakes";
    EXPECT_EQ(m.rd(reg::kSdStatus, 4) & (irq::kInsert | irq::kRemove), 0u);
}

} // namespace
} // namespace pqtest
