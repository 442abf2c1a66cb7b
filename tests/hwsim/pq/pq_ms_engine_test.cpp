// The pq Memory Stick engine against the Memory Stick card model: gating,
// TPCs through the data port, page-by-page long data with the card's data
// requests, and the parallel INT register.
#include "hwsim/cards/ms_card.h"
#include "pq_fixture.h"

namespace pqtest {
namespace {

class PqMs : public ::testing::Test {
protected:
    PqMachine m{kPq20};
    cards::MsProfile profile = [] {
        cards::MsProfile p;
        cards::builtin_ms_profile("ms-pro", &p);
        return p;
    }();
    cards::MsCard card{profile, m.sched};

    // Slot powered, Memory Stick selected, 20 MHz (150 MHz / 8), serial bus.
    void power_slot()
    {
        m.fn.insert_ms(&card);
        m.open_slot(reg::kMsSlot, 0x0721);
        m.sched.advance_by(profile.startup_time);
    }
    // Starts a TPC and runs the clock until it ends; programmed-I/O data in `io`.
    uint32_t tpc(uint8_t code, std::vector<uint8_t>* io, uint8_t control = reg::kTpcStart)
    {
        m.wr(reg::kMsStatus, 0xFFFFFFFF, 4);
        m.wr(reg::kByteCount, uint32_t(io->size()), 4);
        m.wr(reg::kMsTpc, code);
        m.wr(reg::kMsTpcControl, control);
        if (cards::tpc::is_write(code))
            for (size_t i = 0; i < io->size(); i += 4) {
                uint32_t v = 0;
                for (size_t b = 0; b < 4 && i + b < io->size(); b++)
                    v |= uint32_t((*io)[i + b]) << (8 * b);
                m.wr(reg::kDataPort, v, 4);
            }
        m.sched.run_all();
        const uint32_t status = m.rd(reg::kMsStatus, 4);
        if (!cards::tpc::is_write(code) && (status & irq::kReadReady))
            for (size_t i = 0; i < io->size(); i += 4) {
                const uint32_t v = m.rd(reg::kDataPort, 4);
                for (size_t b = 0; b < 4 && i + b < io->size(); b++)
                    (*io)[i + b] = uint8_t(v >> (8 * b));
            }
        return status;
    }
};

TEST_F(PqMs, UngatedTpcTimesOut)
{
    m.fn.insert_ms(&card);
    std::vector<uint8_t> one(1);
    EXPECT_EQ(tpc(cards::tpc::kGetInt, &one), irq::kTransferDone | irq::kMsTimeout);
}

TEST_F(PqMs, ParallelIntFollowsTheCard)
{
    power_slot();
    std::vector<uint8_t> v(1);
    EXPECT_EQ(tpc(cards::tpc::kGetInt, &v), irq::kTransferDone | irq::kReadReady);
    EXPECT_EQ(v[0], cards::msint::kCed);
    EXPECT_EQ(m.rd(reg::kMsInt), 0u) << "serial bus: 0xA4 reads 0";
    std::vector<uint8_t> window = {0x10, 1, 0x10, 1}, mode = {0x00};
    tpc(cards::tpc::kSetRwRegAdrs, &window);
    tpc(cards::tpc::kWriteReg, &mode);
    m.wr(reg::kMsBusWidth, 1);
    EXPECT_EQ(card.width(), 4u);
    EXPECT_EQ(m.rd(reg::kMsInt), 0x01u) << "CED";
}

// READ_DATA of 3 sectors as one TPC of 1536 bytes; a card that stops asking
// (an error on its second page) ends the TPC early.
TEST_F(PqMs, TpcRunsPageByPageAndEndsWhenTheCardStopsAsking)
{
    power_slot();
    std::vector<uint8_t> data(3 * 512);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 13);
    card.media().write(512 * 40, data.data(), data.size());
    std::vector<uint8_t> cmd = {0x20, 0, 3, 0, 0, 0, 40};
    tpc(cards::tpc::kExSetCmd, &cmd, reg::kTpcStart | reg::kTpcWaitInt);
    std::vector<uint8_t> back(data.size());
    EXPECT_EQ(tpc(cards::tpc::kReadLongData, &back, reg::kTpcStart | reg::kTpcWaitInt),
              irq::kTransferDone | irq::kReadReady);
    EXPECT_EQ(back, data);
    EXPECT_EQ(card.stats().pages_read, 3u);

    cards::Fault f;
    f.kind = cards::FaultKind::CardError;
    f.command = cards::tpc::kReadLongData;
    f.occurrence = 2;
    card.faults().add(f);
    tpc(cards::tpc::kExSetCmd, &cmd, reg::kTpcStart | reg::kTpcWaitInt);
    EXPECT_EQ(tpc(cards::tpc::kReadLongData, &back, reg::kTpcStart | reg::kTpcWaitInt) & ~irq::kReadReady,
              irq::kTransferDone);
    EXPECT_EQ(card.stats().pages_read, 4u) << "the third page was never asked for";
}

} // namespace
} // namespace pqtest
