// The pq model's interrupt status and enable registers, card detect, engine
// reset, power domains and removal.
#include "pq_fixture.h"

namespace pqtest {
namespace {

// Feeds card changes, over-current, power loss and removal into a simulated reader and checks its
// registers, interrupt line and recorded messages. Card events latch in the status register of the
// SD or the Memory Stick engine, and only while card detect is on. They stay until software writes
// the bit back as one, and the matching enable register decides which of them interrupt. Each test
// builds its own machine, so no state carries over.
constexpr uint32_t kCardEvents = irq::kInsert | irq::kRemove;

TEST(PqInterrupts, CardDetectLatchesInsertAndRemoveOnlyWhileOn)
{
    PqMachine m(kPq20);
    m.fn.insert_sd(&m.card);
    EXPECT_EQ(m.rd(reg::kCardDetect), 0u) << "detect off: no presence, no event";
    EXPECT_EQ(m.rd(reg::kSdStatus, 4), 0u);

    // A card already in the slot appears here as presence only, so software must read this
    // register after turning detect on and not wait for an insert event.
    m.wr(reg::kCardDetect, reg::kDetectOn);
    EXPECT_EQ(m.rd(reg::kCardDetect), uint32_t(reg::kDetectOn | reg::kSdSlot));
    EXPECT_EQ(m.rd(reg::kSdStatus, 4), 0u) << "turning detect on latches nothing";

    m.fn.remove_sd();
    EXPECT_EQ(m.rd(reg::kCardDetect), uint32_t(reg::kDetectOn));
    EXPECT_EQ(m.rd(reg::kSdStatus, 4), irq::kRemove);
    m.fn.insert_sd(&m.card);
    EXPECT_EQ(m.rd(reg::kSdStatus, 4), kCardEvents) << "both latched until cleared";
    m.wr(reg::kSdStatus, kCardEvents, 4);
    EXPECT_EQ(m.rd(reg::kSdStatus, 4), 0u);

    m.fn.set_ms_present(true);
    EXPECT_EQ(m.rd(reg::kCardDetect), uint32_t(reg::kDetectOn | reg::kSdSlot | reg::kMsSlot));
    EXPECT_EQ(m.rd(reg::kMsStatus, 4), irq::kInsert);
    EXPECT_EQ(m.rd(reg::kSdStatus, 4), 0u);
}

TEST(PqInterrupts, LineFollowsStatusAndEnableOfBothEngines)
{
    PqMachine m(kPq50Mp);
    m.wr(reg::kCardDetect, reg::kDetectOn);
    m.fn.insert_sd(&m.card);
    EXPECT_FALSE(m.fn.line_asserted()) << "not enabled";
    // The insert is already latched, so enabling it raises the line at once without a new event.
    m.wr(reg::kSdEnable, kCardEvents, 4);
    EXPECT_TRUE(m.fn.line_asserted());
    m.wr(reg::kSdStatus, irq::kInsert, 4);
    EXPECT_FALSE(m.fn.line_asserted());

    m.wr(reg::kMsEnable, irq::kInsert, 4);
    m.fn.set_ms_present(true);
    EXPECT_TRUE(m.fn.line_asserted());
    m.wr(reg::kMsEnable, 0, 4);
    EXPECT_FALSE(m.fn.line_asserted());
}

// With MSI each newly raised enabled bit is one message, also while another
// bit is still pending, so an event of one engine is never hidden behind the
// other's.
TEST(PqInterrupts, MsiSendsOneMessagePerNewEvent)
{
    PqMachine m(kPq20);
    m.enable_msi();
    m.wr(reg::kCardDetect, reg::kDetectOn);
    m.wr(reg::kSdEnable, kCardEvents | irq::kSdOverCurrent, 4);
    m.fn.insert_sd(&m.card);
    EXPECT_EQ(m.sink.messages.size(), 1u);
    m.fn.inject_over_current();
    EXPECT_EQ(m.sink.messages.size(), 2u) << "a new bit while the insert is pending";
    m.fn.inject_over_current();
    EXPECT_EQ(m.sink.messages.size(), 2u) << "a bit already pending sends nothing";
    // Two enabled bits are still pending, which would assert the line without MSI; with MSI on it
    // stays low.
    EXPECT_FALSE(m.fn.line_asserted());
}

TEST(PqInterrupts, EngineResetBitsClearAfterARead)
{
    PqMachine m(kPq20);
    m.wr(reg::kEngineReset, reg::kResetGo | reg::kSdSlot);
    EXPECT_EQ(m.rd(reg::kEngineReset), uint32_t(reg::kSdSlot)) << "the go bit never reads back";
    EXPECT_EQ(m.rd(reg::kEngineReset), 0u);

    // A stuck reset keeps its slot bit set on every read, so code that polls for completion needs
    // a limit of its own.
    m.fn.set_reset_stuck(true);
    m.wr(reg::kEngineReset, reg::kResetGo | reg::kSdSlot);
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(m.rd(reg::kEngineReset), uint32_t(reg::kSdSlot));
}

TEST(PqInterrupts, RemovedReaderReadsAllOnes)
{
    PqMachine m(kPq50C8);
    m.wr(reg::kCardDetect, reg::kDetectOn);
    m.fn.remove();
    EXPECT_EQ(m.rd(reg::kCardDetect), 0xFFu);
    EXPECT_EQ(m.rd(reg::kSdStatus, 4), 0xFFFFFFFFu);
    EXPECT_EQ(m.rd(reg::kIdentification), 0xFFu);
}

// Outside D0 a card change is a wake event (here both enabled); steps from
// B8 mirror card detect into the configuration byte 0xF8 names.
TEST(PqInterrupts, CardChangeInD3IsPmeAndShowsInTheMirror)
{
    PqMachine m(kPq50B8);
    m.set_cfg(m.fn.pm_capability() + pci::PM_PMCSR, 2, pci::PMCSR_PME_ENABLE);
    m.wr(reg::kCardDetect, reg::kDetectOn);
    // This register and the mirror offset are memory mapped, so they are written before D3hot
    // stops the window decoding. The mirror byte itself is in configuration space and stays
    // readable.
    m.wr(reg::kPowerDown, reg::kWakeOnInsert | reg::kWakeOnRemove);
    m.wr(reg::kCdMirrorOffset, 0xEC, 2);
    // The fixture's helper rewrites only the state bits and writes 0 to the write-one-to-clear PME
    // status, so PME_En survives: 0x0100 becomes 0x0103.
    m.set_power_state(3);
    m.fn.insert_sd(&m.card);
    EXPECT_EQ(m.sink.pmes.size(), 1u);
    EXPECT_EQ(m.cfg(0xEC, 1), uint32_t(reg::kSdSlot));
    m.fn.remove_sd();
    EXPECT_EQ(m.cfg(0xEC, 1), 0u);
    EXPECT_EQ(m.sink.pmes.size(), 2u);
}

// D3cold loses the main registers and keeps the chip option block 0xF0..0xFF.
TEST(PqInterrupts, D3coldKeepsOnlyTheOptionBlock)
{
    PqMachine m(kPq50C8);
    const PhysAddr bar = m.fn.bar_address(0);
    m.wr(reg::kFunctionOptions, 0x85);
    m.wr(reg::kCardDetect, reg::kDetectOn);
    m.wr(reg::kDmaControl, reg::kAdmaEnable);
    m.machine.set_main_power(PqMachine::kBus, 0, 0, false);
    m.machine.set_main_power(PqMachine::kBus, 0, 0, true);
    // The register helpers go through the BAR window, so the address saved before the power cut
    // and memory decoding must be back before the reads below.
    m.set_cfg(pci::BAR0, 4, uint32_t(bar));
    m.set_cfg(pci::COMMAND, 2, pci::COMMAND_MEMORY_SPACE | pci::COMMAND_BUS_MASTER);
    EXPECT_EQ(m.rd(reg::kFunctionOptions), 0x85u);
    EXPECT_EQ(m.rd(reg::kCardDetect), 0u);
    EXPECT_EQ(m.rd(reg::kDmaControl), 0u);
    EXPECT_EQ(m.rd(reg::kChipCapability), 0x03u);
}

} // namespace
} // namespace pqtest
