// The kc Memory Stick engine against the Memory Stick card model: what the
// result register 0xFD42 shows on a serial and a parallel bus, where a TPC's
// bytes land in the page buffer, and what the format-progress mode changes.
#include "hwsim/cards/ms_card.h"
#include "hwsim/kc/ms_engine.h"
#include "kc_fixture.h"

namespace kctest {
namespace {

namespace tpc = cards::tpc;

constexpr uint16_t kCfg = 0xFD40, kTpc = 0xFD41, kTransCfg = 0xFD42, kTransfer = 0xFD43, kByteCnt = 0xFD45,
                   kStop = 0xFD54, kDataSource = 0xFD5B, kPageBuffer = 0xFA00;
constexpr uint8_t kWaitInt = 0x80, kNoWait = 0x00;
constexpr uint8_t kIntSeen = 0x80, kCrc = 0x20, kTimeout = 0x10, kCmdnk = 0x08, kBreq = 0x04, kCed = 0x01;
constexpr uint8_t kModeReadBytes = 0x00, kModeWriteBytes = 0x04;
constexpr uint8_t kEnd = 0x40, kError = 0x20;
constexpr uint8_t kCfg4Bit = 0x10, kCfgProgress = 0x02;

class KcMsEngine : public KcTest {
protected:
    cards::MsProfile profile = [] {
        cards::MsProfile p;
        cards::builtin_ms_profile("ms-pro", &p);
        return p;
    }();
    cards::MsCard card{profile, sched};

    // Slot powered, Memory Stick output and clock on, the slot selected, 40 MHz card
    // clock (a 20 MHz bus, the serial bus's maximum), serial lines; the card's start-up
    // has ended.
    void power_slot()
    {
        chip.insert_ms(&card);
        send({wr(0xFD50, 0x03, 0x00), wr(0xFE75, 0x06, 0x06), wr(0xFD55, 0x08, 0x08), wr(0xFD69, 0x08, 0x08),
              wr(0xFD5C, 0x07, 0x03), wr(0xFC03, 0xFF, 0x26), wr(0xFC04, 0xFF, 0x00), wr(kCfg, 0xFF, 0x00)});
        sched.run_all();
        ASSERT_TRUE(chip.ms()->gated_on());
        sched.advance_by(profile.startup_time);
    }
    // One TPC of `n` bytes through the page buffer, as a batch that waits for the end bit and
    // then reads `reads` page-buffer bytes; returns the batch's read-back bytes.
    std::vector<uint8_t> run(uint8_t code, uint8_t n, uint8_t cfg, size_t reads = 0)
    {
        std::vector<uint32_t> w = {wr(kTpc, 0xFF, code),       wr(kByteCnt, 0xFF, n),
                                   wr(kTransCfg, 0xFF, cfg),   wr(kDataSource, 0x01, 0x01),
                                   wr(kTransfer, 0xFF, uint8_t(0x80 | (tpc::is_write(code) ? kModeWriteBytes
                                                                                            : kModeReadBytes))),
                                   ck(kTransfer, kEnd, kEnd)};
        for (size_t i = 0; i < reads; i++)
            w.push_back(rd(uint16_t(kPageBuffer + i)));
        send(w);
        sched.run_all();
        EXPECT_FALSE(chip.ms()->busy());
        std::vector<uint8_t> back(reads);
        for (size_t i = 0; i < reads; i++)
            back[i] = at(cmdbuf + 1 + i)[0];
        return back;
    }
    void put(const std::vector<uint8_t>& bytes)
    {
        for (size_t i = 0; i < bytes.size(); i++)
            port_write(uint16_t(kPageBuffer + i), 0xFF, bytes[i]);
    }
    void write_tpc(uint8_t code, const std::vector<uint8_t>& bytes, uint8_t cfg)
    {
        put(bytes);
        run(code, uint8_t(bytes.size()), cfg);
    }
    // The card's parallel bus: system parameter 0 (4-bit) and the host's lines to match.
    void go_parallel()
    {
        write_tpc(tpc::kSetRwRegAdrs, {0, 0, cards::msreg::kSysParam, 1}, kNoWait);
        write_tpc(tpc::kWriteReg, {cards::msreg::kSysParam4Bit}, kNoWait);
        port_write(kCfg, 0x18, kCfg4Bit);
        ASSERT_EQ(card.width(), 4u);
    }
};

// 0xFD42 as read holds results only: bit 7 says the TPC ended on the card's INT, bits 5/4
// the TPC's CRC error or missing handshake, bits 3:0 the INT the card drives on the data
// lines -- which a serial bus does not carry. The written wait-INT bit is never echoed.
TEST_F(KcMsEngine, ResultRegisterShowsWhatTheBusCarries)
{
    power_slot();
    struct Case {
        const char* what;
        bool parallel;
        uint8_t code;
        std::vector<uint8_t> data; // written bytes; empty: a one-byte read
        uint8_t cfg;
        bool crc;          // the card's answer arrives with a CRC error
        uint8_t expected;  // 0xFD42 read after the end
        bool error;        // 0xFD43 bit 5
    };
    const uint8_t set_cmd_unknown = 0x3F; // not a PRO command: CED|CMDNK
    const Case cases[] = {
        {"serial GET_INT, no wait", false, tpc::kGetInt, {}, kNoWait, false, 0x00, false},
        {"serial GET_INT, wait: INT is one signal", false, tpc::kGetInt, {}, kWaitInt, false, kIntSeen, false},
        {"serial refused command, wait", false, tpc::kSetCmd, {set_cmd_unknown}, kWaitInt, false, kIntSeen, false},
        {"serial CRC error", false, tpc::kGetInt, {}, kWaitInt, true, kCrc, true},
        {"parallel GET_INT, no wait: the lines still show INT", true, tpc::kGetInt, {}, kNoWait, false,
         uint8_t(kCed | kCmdnk), false},
        {"parallel refused command, wait", true, tpc::kSetCmd, {set_cmd_unknown}, kWaitInt, false,
         uint8_t(kIntSeen | kCed | kCmdnk), false},
        {"parallel data TPC with no command open: no handshake", true, tpc::kReadShortData, {}, kWaitInt, false,
         uint8_t(kTimeout | kCed | kCmdnk), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.parallel && card.width() == 1)
            go_parallel();
        if (c.crc) {
            cards::Fault f;
            f.kind = cards::FaultKind::ResponseCrc;
            f.command = c.code; // the next TPC of this code
            card.faults().add(f);
        }
        if (c.data.empty())
            run(c.code, 1, c.cfg, 1);
        else
            write_tpc(c.code, c.data, c.cfg);
        EXPECT_EQ(port_read(kTransCfg), c.expected);
        EXPECT_EQ(port_read(kTransfer) & (kEnd | kError), kEnd | (c.error ? kError : 0));
        card.faults().clear();
        port_write(kStop, 0x88, 0x88);
        EXPECT_EQ(port_read(kTransCfg) & (kIntSeen | kCrc | kTimeout), 0) << "the stop clears the results";
    }
}

// Bytes land in bus order and exactly as many as counted; a write TPC sends exactly its
// count from offset 0. A byte beyond the count is left as it was.
TEST_F(KcMsEngine, TpcBytesLandInBusOrderWhateverTheCount)
{
    power_slot();
    go_parallel();
    for (uint8_t n : {uint8_t(1), uint8_t(2), uint8_t(3), uint8_t(6)}) {
        SCOPED_TRACE(int(n));
        // n bytes into the data count and address registers (0x11..), one more 0x5A in the
        // page buffer behind them; the registers read back through the page buffer.
        std::vector<uint8_t> bytes(n);
        for (uint8_t i = 0; i < n; i++)
            bytes[i] = uint8_t(0xA0 + 0x11 * i + n);
        write_tpc(tpc::kSetRwRegAdrs, {cards::msreg::kDataCount, 7, cards::msreg::kDataCount, 7}, kNoWait);
        write_tpc(tpc::kWriteReg, std::vector<uint8_t>(7, 0), kNoWait);
        std::vector<uint8_t> padded = bytes;
        padded.push_back(0x5A);
        put(padded);
        run(tpc::kWriteReg, n, kNoWait);
        put(std::vector<uint8_t>(n + 2, 0xEE));
        std::vector<uint8_t> back = run(tpc::kReadReg, n, kNoWait, n + 1);
        EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + n), bytes);
        EXPECT_EQ(back[n], 0xEE) << "offset n is not written";
        back = run(tpc::kReadReg, uint8_t(n + 1), kNoWait, n + 1);
        EXPECT_EQ(back[n], 0x00) << "the byte past the count was not sent";
    }
}

// A format shows its progress through READ_SHORT_DATA, and the card raises INT only at its
// next step (300 ms on): waiting for INT runs into the ready time-out (200 ms), while in
// format-progress mode the wait has no time-out and the read ends on the next step's INT.
TEST_F(KcMsEngine, FormatProgressModeWaitsForTheNextStep)
{
    power_slot();
    go_parallel();
    write_tpc(tpc::kExSetCmd, {cards::mscmd::kFormat, 0, 1, 0, 0, 0, 0}, kWaitInt);
    ASSERT_EQ(port_read(kTransCfg), kIntSeen | kBreq);
    const Nanoseconds start = sched.now();

    std::vector<uint8_t> progress = run(tpc::kReadShortData, 8, kWaitInt, 8);
    EXPECT_EQ(port_read(kTransCfg), kTimeout) << "no INT within the ready time; the card holds INT low";
    EXPECT_EQ(port_read(kTransfer) & kError, kError);
    EXPECT_GE(sched.now() - start, Nanoseconds(200000000));
    EXPECT_LT(sched.now() - start, Nanoseconds(201000000));
    port_write(kStop, 0x88, 0x88);

    port_write(kCfg, kCfgProgress, kCfgProgress);
    progress = run(tpc::kReadShortData, 8, kWaitInt, 8);
    EXPECT_EQ(progress, (std::vector<uint8_t>{0, 0, 0, 4, 0, 0, 0, 0}));
    EXPECT_EQ(port_read(kTransCfg), kIntSeen | kBreq) << "ended on the next step's INT";
    EXPECT_EQ(port_read(kTransfer) & kError, 0);
    EXPECT_GE(sched.now() - start, Nanoseconds(300000000));
    EXPECT_LT(sched.now() - start, Nanoseconds(301000000));
    port_write(kCfg, kCfgProgress, 0);
}

// A batch's check entry tests what a read returns: the INT the card drives now. After a
// TPC that did not wait for INT it waits for the INT the card still owes, and no longer.
TEST_F(KcMsEngine, CheckEntrySeesTheLiveInt)
{
    power_slot();
    go_parallel();
    for (const uint8_t bit : {kCed, kBreq}) {
        chip.host_write(host::kBipr, 4, 0xFFFFFFFF);
        send({ck(kTransCfg, bit, bit)});
        sched.run_all();
        EXPECT_EQ((bipr() & irq::kBatchFail) != 0, bit == kBreq) << int(bit);
    }
    // READ_DATA of one sector: the card asks for the host one page-read time after the command.
    put({cards::mscmd::kReadData, 0, 1, 0, 0, 0, 0});
    chip.host_write(host::kBipr, 4, 0xFFFFFFFF);
    const Nanoseconds t0 = sched.now();
    send({wr(kTpc, 0xFF, tpc::kExSetCmd), wr(kByteCnt, 0xFF, 7), wr(kTransCfg, 0xFF, kNoWait),
          wr(kDataSource, 0x01, 0x01), wr(kTransfer, 0xFF, 0x80 | kModeWriteBytes), ck(kTransfer, kEnd, kEnd),
          ck(kTransCfg, kBreq, kBreq), rd(kTransCfg)});
    sched.run_all();
    EXPECT_EQ(bipr() & irq::kBatchFail, 0u);
    EXPECT_EQ(at(cmdbuf + 1)[0], kBreq);
    EXPECT_GE(sched.now() - t0, profile.page_read);
}

} // namespace
} // namespace kctest
