// The pq SD engine: commands and responses against the card models, gating,
// and PIO data phases through the data port.
#include <memory>

#include "hwsim/cards/profile.h"
#include "hwsim/cards/sd_card.h"
#include "pq_fixture.h"

namespace pqtest {
namespace {

class PqSd : public ::testing::Test {
protected:
    PqMachine m{kPq20};

    // Slot powered in both stages, SD selected, the identification clock
    // (48 MHz / 200), write preset (clock on).
    void power_slot(cards::SdBus* card)
    {
        m.fn.insert_sd(card);
        m.wr(reg::kSlotPower1, reg::kSdSlot);
        m.wr(reg::kSlotPower2, reg::kSdSlot);
        m.wr(reg::kCardSelect, reg::kSdSlot);
        m.wr(reg::kClockSelect, 0xC701, 2);
        m.wr(reg::kSdXferCtrl, reg::kXferWrite);
        m.wr(reg::kSdEnable, 0x007F01FB, 4);
    }
    // Sends one command and runs the clock until it completes; returns the status.
    uint32_t command(uint8_t index, uint32_t arg, uint8_t control)
    {
        m.wr(reg::kSdStatus, 0xFFFFFFFF, 4);
        m.wr(reg::kSdCommand, 0x40u | index);
        m.wr(reg::kSdArgument, __builtin_bswap32(arg), 4);
        m.wr(reg::kSdCmdControl, control);
        m.sched.run_all();
        return m.rd(reg::kSdStatus, 4);
    }
    uint32_t response_word(unsigned i) { return __builtin_bswap32(m.rd(reg::kSdResponse + 4 * i, 4)); }
};

TEST_F(PqSd, CommandReachesTheCardModelAndLatchesItsResponse)
{
    cards::CardProfile profile;
    ASSERT_TRUE(cards::builtin_profile("sdhc", &profile));
    cards::SdCard card(m.sched, profile);
    power_slot(&card);
    EXPECT_EQ(m.fn.card_clock_hz(), 240000u);
    EXPECT_EQ(command(0, 0, reg::kCmdAlways), irq::kCommandDone);
    EXPECT_EQ(command(8, 0x1AA, 0x60), irq::kCommandDone);
    EXPECT_EQ(response_word(0), 0x1AAu) << "R7 echoes the pattern, most significant byte first at 0x30";
    EXPECT_TRUE(m.fn.line_asserted());
    const auto all = m.fn.journal().entries();
    bool sent = false;
    for (const JournalEntry& e : all)
        sent |= e.access == Access::sd_command && e.addr == 8 && e.value == 0x1AA;
    EXPECT_TRUE(sent);
}

// Without power, selection, clock or a card, a command gets no response.
TEST_F(PqSd, UngatedCommandTimesOut)
{
    power_slot(&m.card);
    struct Case {
        const char* what;
        uint32_t reg;
        uint8_t value;
    };
    for (const Case& c : {Case{"slot stage 2 off", reg::kSlotPower2, 0}, Case{"MS selected", reg::kCardSelect, 8},
                          Case{"no clock selected", reg::kClockSelect, 0}}) {
        power_slot(&m.card);
        m.wr(c.reg, c.value);
        EXPECT_EQ(command(13, 0x10000, 0x60), irq::kCommandDone | irq::kNoResponse) << c.what;
    }
    power_slot(&m.card);
    m.fn.remove_sd();
    EXPECT_EQ(command(13, 0x10000, 0x60), irq::kCommandDone | irq::kNoResponse) << "empty slot";
}

TEST_F(PqSd, PioReadAndWriteMoveBlocksThroughTheDataPort)
{
    power_slot(&m.card);
    for (size_t i = 0; i < 512; i++)
        m.card.store[3 * 512 + i] = uint8_t(i * 7);
    // Read: the data phase is armed before the command.
    m.wr(reg::kByteCount, 512, 4);
    m.wr(reg::kSdXferCtrl, reg::kXferStart);
    EXPECT_EQ(command(17, 3, 0x60), irq::kCommandDone | irq::kReadReady | irq::kTransferDone);
    for (size_t i = 0; i < 512; i += 4) {
        const uint32_t v = m.rd(reg::kDataPort, 4);
        for (size_t b = 0; b < 4; b++)
            ASSERT_EQ(uint8_t(v >> (8 * b)), uint8_t((i + b) * 7)) << i + b;
    }
    // Write: preset, command, then the data phase and the bytes.
    m.wr(reg::kSdXferCtrl, reg::kXferWrite);
    EXPECT_EQ(command(24, 5, 0x60), irq::kCommandDone);
    m.wr(reg::kByteCount, 512, 4);
    m.wr(reg::kSdXferCtrl, reg::kXferWrite | reg::kXferStart);
    EXPECT_EQ(m.rd(reg::kSdStatus, 4) & irq::kWriteReady, irq::kWriteReady);
    for (size_t i = 0; i < 512; i += 4)
        m.wr(reg::kDataPort, 0x04030201u + uint32_t(i), 4);
    m.sched.run_all();
    EXPECT_EQ(m.rd(reg::kSdStatus, 4) & irq::kTransferDone, irq::kTransferDone);
    EXPECT_EQ(m.card.store[5 * 512 + 0], 0x01);
    EXPECT_EQ(m.card.store[5 * 512 + 508], uint8_t(0x01 + 508));
    EXPECT_EQ(m.card.store[5 * 512 + 511], 0x04);
}

// An engine reset stops the SD engine and clears the DMA mode registers.
TEST_F(PqSd, EngineResetClearsTheDmaMode)
{
    power_slot(&m.card);
    m.wr(reg::kDmaControl, reg::kAdmaEnable);
    m.wr(reg::kPageCount, 4, 2);
    m.wr(reg::kSdCommand, 0x40 | 13);
    m.wr(reg::kSdCmdControl, 0x60);
    m.wr(reg::kEngineReset, reg::kResetGo | reg::kSdSlot);
    m.sched.run_all();
    EXPECT_EQ(m.rd(reg::kSdStatus, 4) & irq::kCommandDone, 0u) << "the command was stopped";
    EXPECT_EQ(m.rd(reg::kDmaControl), 0u);
    EXPECT_EQ(m.rd(reg::kPageCount, 2), 0u);
}

} // namespace
} // namespace pqtest
