// Level lines follow pending & enable; MSI sends one message per rising edge
// and one more on each re-trigger; shared lines and the sink.
#include "pci_fixture.h"

namespace hwsim::test {
namespace {

// Drives one test device through its registers and checks what the machine hands to the recording
// sink: line level changes in `sink.lines`, MSI messages in `sink.messages`. The tests write
// pending bits at 0x18, the enable mask at 0x04, clears at 0x00 and re-triggers at 0x08. Both
// records accumulate over a test, so the order of writes is part of each expectation.
class PciInterruptTest : public PciMachineTest {
protected:
    unsigned line() const { return device->interrupt_line(); }
    uint32_t bdf() const { return pci::make_bdf(BUS, 0, 0); }
};

// The line and the status bit follow pending & enable, not pending alone. At the end pending is
// 0x2 and enable 0x1, so the result is 0 and the line drops although a bit is still pending.
TEST_F(PciInterruptTest, LineFollowsPendingAndEnable)
{
    EXPECT_EQ(cfg(pci::INTERRUPT_LINE, 1), line());
    reg_write(0x18, 0x1);          // pending, not enabled
    EXPECT_TRUE(sink.lines.empty());
    reg_write(0x04, 0x1);          // enabled: asserted
    reg_write(0x18, 0x2);          // more pending: still one assertion
    EXPECT_TRUE(cfg(pci::STATUS, 2) & pci::STATUS_INTERRUPT);
    reg_write(0x00, 0x1);          // bit 0 cleared, bit 1 not enabled: deasserted
    EXPECT_FALSE(cfg(pci::STATUS, 2) & pci::STATUS_INTERRUPT);
    // The sink hears of level changes only: five steps leave just one rise and one fall.
    const std::vector<std::pair<unsigned, bool>> expected = {{line(), true}, {line(), false}};
    EXPECT_EQ(sink.lines, expected);
    EXPECT_TRUE(sink.messages.empty());
}

TEST_F(PciInterruptTest, IntxDisableDropsTheLineButKeepsTheStatusBit)
{
    reg_write(0x04, 0x1);
    reg_write(0x18, 0x1);
    EXPECT_TRUE(machine->line_asserted(line()));
    // Read-modify-write, so that only the INTx disable bit changes.
    set_cfg(pci::COMMAND, 2, cfg(pci::COMMAND, 2) | pci::COMMAND_INTX_DISABLE);
    EXPECT_FALSE(machine->line_asserted(line()));
    EXPECT_TRUE(cfg(pci::STATUS, 2) & pci::STATUS_INTERRUPT);
}

TEST_F(PciInterruptTest, MsiSendsOneMessagePerRisingEdgeAndPerRetrigger)
{
    enable_msi();
    reg_write(0x04, 0x3);
    // `messages` is the running total after the step, not the number the step adds, so the steps
    // can't be reordered independently.
    struct Step { uint32_t reg; uint32_t value; size_t messages; };
    const Step steps[] = {
        {0x18, 0x1, 1},   // zero to non-zero: a message
        {0x18, 0x2, 1},   // still non-zero: nothing
        {0x08, 0x0, 2},   // re-trigger while active: one more
        {0x00, 0x3, 2},   // cleared
        {0x08, 0x0, 2},   // re-trigger while inactive: nothing
        {0x18, 0x2, 3},   // a new edge
    };
    for (const Step& s : steps) {
        reg_write(s.reg, s.value);
        EXPECT_EQ(sink.messages.size(), s.messages) << "after writing " << s.value << " at " << s.reg;
    }
    for (const auto& m : sink.messages)
        EXPECT_EQ(m, std::make_pair(bdf(), 0u));
    EXPECT_TRUE(sink.lines.empty()) << "no INTx while MSI is enabled";
}

TEST_F(PciInterruptTest, MsiNeedsBusMaster)
{
    enable_msi();
    reg_write(0x04, 0x1);
    // This writes the whole command register, so memory decoding has to be named again for the
    // register write that follows to reach the device.
    set_cfg(pci::COMMAND, 2, pci::COMMAND_MEMORY_SPACE);   // bus master off
    reg_write(0x18, 0x1);
    EXPECT_TRUE(sink.messages.empty());
    set_cfg(pci::COMMAND, 2, pci::COMMAND_MEMORY_SPACE | pci::COMMAND_BUS_MASTER);
    EXPECT_TRUE(sink.messages.empty()) << "a condition that rose while blocked is not replayed";
    // Pending & enable stayed at 1 throughout, so there is no new edge to send; only the
    // re-trigger can produce the message.
    reg_write(0x08, 0);
    EXPECT_EQ(sink.messages.size(), 1u) << "a re-trigger sends it";
}

TEST_F(PciInterruptTest, EnablingMsiMovesAnActiveConditionOffTheLine)
{
    reg_write(0x04, 0x1);
    reg_write(0x18, 0x1);
    EXPECT_TRUE(machine->line_asserted(line()));
    enable_msi();
    EXPECT_FALSE(machine->line_asserted(line()));
    // The condition rose before MSI was enabled, so the switch itself counts as no edge.
    EXPECT_TRUE(sink.messages.empty());
    // With MSI off again the still pending condition returns to the line without a new register
    // write.
    set_cfg(PciTestDevice::MSI + pci::MSI_CONTROL, 2, 0);
    EXPECT_TRUE(machine->line_asserted(line()));
}

TEST_F(PciInterruptTest, SharedLineStaysAssertedWhileAnyFunctionAssertsIt)
{
    auto& other = machine->plug_new<PciTestDevice>(BUS, 0, 1);
    // A newly plugged function gets a line of its own here, which is why the third one is given
    // its line explicitly.
    ASSERT_NE(other.interrupt_line(), line());
    // A third function plugged onto the first one's line.
    auto& shared = static_cast<PciTestDevice&>(machine->plug(BUS, 0, 2, std::make_unique<PciTestDevice>(), line()));
    ASSERT_EQ(shared.interrupt_line(), line());
    auto bar = [](PciTestDevice& d) { return d.bar_address(0); };

    for (PciTestDevice* d : {device, &shared}) {
        machine->mmio_write(bar(*d) + 0x04, 4, 1);
        machine->mmio_write(bar(*d) + 0x18, 4, 1);
    }
    machine->mmio_write(bar(*device) + 0x00, 4, 1);    // first function clears: line stays up
    EXPECT_TRUE(machine->line_asserted(line()));
    machine->mmio_write(bar(shared) + 0x00, 4, 1);
    EXPECT_FALSE(machine->line_asserted(line()));
    // Two functions asserted and cleared, yet the sink sees one rise and one fall: the second
    // assertion and the first clear leave the shared level unchanged.
    const std::vector<std::pair<unsigned, bool>> expected = {{line(), true}, {line(), false}};
    EXPECT_EQ(sink.lines, expected);
}

TEST_F(PciInterruptTest, NewSinkLearnsOfLinesAlreadyAsserted)
{
    // With no sink attached the rise goes unrecorded, so what `late` receives can only come from
    // attaching it.
    machine->set_interrupt_sink(nullptr);
    reg_write(0x04, 0x1);
    reg_write(0x18, 0x1);
    RecordingSink late;
    machine->set_interrupt_sink(&late);
    const std::vector<std::pair<unsigned, bool>> expected = {{line(), true}};
    EXPECT_EQ(late.lines, expected);
}

TEST_F(PciInterruptTest, NoInterruptOutsideD0)
{
    reg_write(0x04, 0x1);
    reg_write(0x18, 0x1);
    set_power_state(3);
    EXPECT_FALSE(machine->line_asserted(line()));
    // Nothing is written to the device's registers in between: pending and enable outlast D3, and
    // the line returns from them.
    set_power_state(0);
    EXPECT_TRUE(machine->line_asserted(line()));
}

} // namespace
} // namespace hwsim::test
