// The Memory Stick bus engine's short transactions on a running reader, with the I/O
// token held: the bytes a read takes from the page buffer are the card's, whatever the
// count, and a TPC that failed on the bus fails the transaction instead of handing back
// what the page buffer happened to hold.
#include "e2e_ms_fixture.h"
#include "tavrel/core/cards/ms_protocol.h"
#include "tavrel/frame/device_ext.h"

namespace {

using e2e_ms::MsReaderTest;
using hwsim::cards::Fault;
using hwsim::cards::FaultKind;

class MsBus : public MsReaderTest {
protected:
    void arm(FaultKind kind, UCHAR tpc)
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        Fault f;
        f.kind = kind;
        f.command = tpc; // the next TPC of this code
        ms().faults().add(f);
    }
};

// Registers 0x02.. (status 0 and 1, type, interface mode, category, class) read with each
// count: the last byte of an odd count is the card's too.
TEST_F(MsBus, ShortReadTakesTheCardsBytesWhateverTheCount)
{
    hwsim::cards::MsProfile p = profile("ms-pro-hg");
    p.category = 0x00;
    p.class_reg = 0x00;
    run_ms({}, p, [&] {
        const std::vector<UCHAR> regs = {0x00, 0x00, p.type, p.if_mode, p.category, p.class_reg};
        with_token([&] {
            for (UCHAR n = 1; n <= regs.size(); n++) {
                SCOPED_TRACE(int(n));
                UCHAR got[8];
                std::fill(std::begin(got), std::end(got), 0xEE);
                ASSERT_EQ(ms_set_rw_reg_addr(core(), ms_record(), MS_CARD_STATUS0, n, 0, 0), 0);
                ASSERT_EQ(ms_read_bytes(core(), ms_record(), MS_TPC_READ_REG, n, MS_NO_WAIT, got, n), 0);
                EXPECT_EQ(std::vector<UCHAR>(got, got + n), std::vector<UCHAR>(regs.begin(), regs.begin() + n));
                EXPECT_EQ(got[n], 0xEE) << "nothing past the length";
            }
        });
    });
}

// A register read or write whose TPC arrived with a bad CRC, or got no handshake, fails
// with the code of its kind; the data buffer keeps what it held. The card serves on.
TEST_F(MsBus, FailedShortTransactionIsNeverASuccess)
{
    struct Case {
        const char* what;
        FaultKind kind;
        bool write;
        UCHAR err_code;
    };
    const Case cases[] = {
        {"CRC in a read", FaultKind::ResponseCrc, false, MS_ERR_CRC},
        {"no handshake to a read", FaultKind::NoResponse, false, MS_ERR_TIMEOUT},
        {"CRC in a write", FaultKind::ResponseCrc, true, MS_ERR_TIMEOUT},
        {"no handshake to a write", FaultKind::NoResponse, true, MS_ERR_TIMEOUT},
    };
    run_ms({}, profile("ms-pro"), [&] {
        with_token([&] {
            for (const Case& c : cases) {
                SCOPED_TRACE(c.what);
                UCHAR regs[2] = {0xEE, 0xEE};
                // A write into the parameter registers (0x11, 0x12), or a read of status 0 and 1.
                ASSERT_EQ(ms_set_rw_reg_addr(core(), ms_record(), MS_CARD_STATUS0, 2, MS_CARD_DATA_COUNT, 2), 0);
                arm(c.kind, c.write ? MS_TPC_WRITE_REG : MS_TPC_READ_REG);
                ms_block_of()->err_code = 0;
                const int r = c.write
                                  ? ms_write_bytes(core(), ms_record(), MS_TPC_WRITE_REG, 2, MS_NO_WAIT, regs, 2)
                                  : ms_read_bytes(core(), ms_record(), MS_TPC_READ_REG, 2, MS_NO_WAIT, regs, 2);
                EXPECT_EQ(r, 1);
                EXPECT_EQ(ms_block_of()->err_code, c.err_code);
                EXPECT_EQ(regs[0], 0xEE);
                EXPECT_EQ(regs[1], 0xEE);
                ASSERT_EQ(ms_read_bytes(core(), ms_record(), MS_TPC_READ_REG, 2, MS_NO_WAIT, regs, 2), 0);
                EXPECT_EQ(regs[0], 0x00);
                EXPECT_EQ(regs[1], 0x00);
            }
        });
        std::vector<UCHAR> back;
        EXPECT_EQ(read(0, 8, &back).srb_status, SRB_STATUS_SUCCESS);
    });
}

} // namespace
