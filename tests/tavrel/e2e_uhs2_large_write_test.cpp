// The early kc41 rule for UHS-II pre-writes: on kc41 up to IC version 2 with the early-IC
// card rules on (Sd40Ctrl bits 6 and 7), the hardware set-up bars streams and asks for a run
// of large writes; the card quirk for the Toshiba cards (CID 0x02 "TM" "XA0...") lifts the
// bar, so such a card may open a pre-write, but only once ten consecutive normal writes of
// 2048 blocks or more each followed a write. After a read the eleventh large write is still
// a normal one and the twelfth opens the stream; a short write starts the run again (the
// write after it counts, as its predecessor was a write). Data land byte for byte.
#include <cstring>

#include "e2e_sd_pass_through.h"
#include "hwsim/cards/registers.h"
#include "tavrel/core/cards/sd40.h"
#include "tavrel/core/cards/sd_modes.h"

namespace {

using hwsim::kc::ChipId;

constexpr ULONG LARGE = 2048; // blocks: 1 MiB, the adapter's transfer limit

hwsim::cards::CardProfile toshiba_uhs2()
{
    hwsim::cards::CardProfile p;
    EXPECT_TRUE(hwsim::cards::builtin_profile("uhs2-b", &p));
    p.cid[0] = 0x02;
    std::memcpy(&p.cid[1], "TMXA0", 5);
    hwsim::cards::seal_crc(p.cid);
    return p;
}

class E2eUhs2LargeWrites : public e2e_sd::SdReaderTest {
protected:
    // Writes `blocks` at `lba` as a user tool's buffered pass-through: the driver moves it
    // in pieces of 2048 blocks through its bounce buffer (the disk class cuts its own
    // requests one page short of 1 MiB). Checks them on the card and tells whether a
    // pre-write is open.
    bool write_and_check(ntsim_test::UserCaller& app, ULONG lba, ULONG blocks, int seed)
    {
        const std::vector<UCHAR> data = pattern(blocks * reader_test::BLOCK, seed);
        const e2e_sd::Bytes cdb = {0x2A, 0, UCHAR(lba >> 24), UCHAR(lba >> 16), UCHAR(lba >> 8), UCHAR(lba),
                                   0, UCHAR(blocks >> 8), UCHAR(blocks), 0};
        EXPECT_TRUE(e2e_sd::pass_through(app, cdb, SCSI_IOCTL_DATA_OUT, ULONG(data.size()), data).good()) << lba;
        EXPECT_EQ(card_view(lba, ULONG(data.size())), data) << lba;
        return sd()->seq_state == SD_SEQ_PRE_WRITE;
    }
};

TEST_F(E2eUhs2LargeWrites, PreWriteOpensOnlyAfterTenLargeWritesInARow)
{
    reader_test::ReaderSetup setup;
    setup.chip = ChipId::kc41;
    setup.card_profile = toshiba_uhs2();
    setup.parameters = "\"Sd40Ctrl\"=dword:918210C0\n"; // the default with bits 6 and 7
    setup.firmware = [this](hwsim::Machine&) { function().chip().set_ic_version(2); };
    run_sd(setup, [&] {
        ASSERT_EQ(core()->ic_version, 2);
        ASSERT_TRUE(sd_is_uhs2(sd()->sd_type));
        ASSERT_EQ(sd_record()->fallback_flags2, SD40_RW_WRITE_AFTER_LARGE); // the quirk lifted the bar
        ntsim_test::UserCaller app;
        ASSERT_EQ(app.open(disk()->link()), STATUS_SUCCESS);
        std::vector<UCHAR> got;
        ASSERT_EQ(read(7, 1, &got).srb_status, SRB_STATUS_SUCCESS);
        ULONG lba = 100000;
        int seed = 1;
        // After the read: eleven large normal writes, the twelfth streams.
        for (int i = 1; i <= 11; i++, lba += LARGE)
            EXPECT_FALSE(write_and_check(app, lba, LARGE, seed++)) << "large write " << i;
        EXPECT_TRUE(write_and_check(app, lba, LARGE, seed++)) << "large write 12";
        lba += LARGE;
        // A read ends the stream; a short write (a normal one, too short to stream) starts
        // the run over: ten large writes after it are normal, the eleventh streams.
        ASSERT_EQ(read(7, 1, &got).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_FALSE(write_and_check(app, lba, 8, seed++));
        lba += 8;
        for (int i = 1; i <= 10; i++, lba += LARGE)
            EXPECT_FALSE(write_and_check(app, lba, LARGE, seed++)) << "after the short write, large write " << i;
        EXPECT_TRUE(write_and_check(app, lba, LARGE, seed++));
    });
}

} // namespace
