// The CPRM erase gate on the io thread's road (SdErasePatch, on by default): while an SD
// erase sequence is open, a request that moves data waits in IoQueue, re-queued every
// polling interval, and runs once the erase end (CMD38 through the SD no-data relay)
// arrives, or once the gate gives the erase up after 2001 cycles. Requests without data
// run meanwhile, and the polling thread keeps its turns.
#include <algorithm>
#include <cstring>

#include <support/user_caller.h>

#include "e2e_io_fixture.h"

namespace {

constexpr UCHAR kSdNoData = 0xD1;
constexpr UCHAR kCmd32 = 0x20; // erase start
constexpr UCHAR kCmd38 = 0x26; // erase
constexpr ULONG kSense = 18;
constexpr ULONG kLba = 40, kBlocks = 8;

class E2eIoCprmGate : public io_test::IoReaderTest {
protected:
    // Sends SD command `index` through the no-data relay to the child, as a CPRM tool does.
    // The core of this reader relays no SD command yet, so the command ends in check
    // condition; the gate has seen it by then. Returns the SCSI status.
    UCHAR sd_relay(UCHAR index)
    {
        ntsim_test::UserCaller tool({.is_32bit = false, .administrator = true});
        EXPECT_EQ(tool.open(disk()->link()), STATUS_SUCCESS);
        SCSI_PASS_THROUGH h = {};
        h.Length = sizeof(h);
        h.CdbLength = 12;
        h.SenseInfoLength = kSense;
        h.DataIn = SCSI_IOCTL_DATA_UNSPECIFIED;
        h.SenseInfoOffset = sizeof(h);
        h.Cdb[0] = kSdNoData;
        h.Cdb[2] = index;
        ntsim_test::UserBuffer in(sizeof(h) + kSense, tool.process()), out(sizeof(h) + kSense, tool.process());
        std::vector<UCHAR> bytes(sizeof(h) + kSense, 0);
        std::memcpy(bytes.data(), &h, sizeof(h));
        in.fill(bytes);
        EXPECT_EQ(tool.ioctl(IOCTL_SCSI_PASS_THROUGH, in, out), STATUS_SUCCESS);
        const UCHAR status = out.bytes(sizeof(h))[2];
        tool.close();
        return status;
    }

    // Reads kBlocks at kLba on a thread of its own; the result lands in `r`, the data in `data`.
    PKTHREAD start_read(ntsim_test::SrbResult* r, std::vector<UCHAR>* data)
    {
        return start("reader", [this, r, data] { *r = read(kLba, kBlocks, data); });
    }

    // An erase start the card accepted: the relay of the command itself lands with the SD
    // vendor relays, so the test opens the sequence as the gate would have.
    void open_erase() { ext()->CprmEraseFlag = 1; }
};

// A read arriving while the erase is open waits, re-queued cycle after cycle, while a
// TEST UNIT READY (no data) runs; the erase end lets it through with the card's data.
TEST_F(E2eIoCprmGate, ReadWaitsForTheEraseEnd)
{
    run_with_card([&] {
        ASSERT_EQ(ext()->CurrentPara->keep_cprm_without_rw_en, 1);
        store(kLba, pattern(kBlocks * 512, 3));
        const int transfers = io_double::state().counts.transfers;
        open_erase();
        ntsim_test::SrbResult r;
        std::vector<UCHAR> back;
        PKTHREAD reader = start_read(&r, &back);
        tav_delay_ms(1000);
        EXPECT_GT(ext()->Io.CprmGateRetries, 5u);
        EXPECT_EQ(io_double::state().counts.transfers, transfers);
        EXPECT_EQ(test_unit_ready().srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(io_double::state().counts.transfers, transfers);

        EXPECT_EQ(sd_relay(kCmd38), SCSISTAT_CHECK_CONDITION);
        join(reader);
        EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, pattern(kBlocks * 512, 3));
        EXPECT_EQ(io_double::state().counts.transfers, transfers + 1);
        EXPECT_EQ(ext()->CprmEraseFlag, 0);
        EXPECT_EQ(ext()->Io.CprmGateRetries, 0u);
        EXPECT_EQ(io_queued(), 0u);
    });
}

// An erase that never ends holds the read for 2001 cycles of at least the shortest polling
// interval each; then the gate clears the erase and the read runs.
TEST_F(E2eIoCprmGate, EraseThatNeverEndsIsGivenUp)
{
    run_with_card([&] {
        const ::option& o = ext()->cr->option;
        const ULONG shortest = std::min({o.working_interval_run, o.working_interval_idle, o.working_interval_ss});
        open_erase();
        const LONGLONG began = tav_get_time_ms();
        ntsim_test::SrbResult r;
        std::vector<UCHAR> back;
        PKTHREAD reader = start_read(&r, &back);
        join(reader);
        EXPECT_GE(tav_get_time_ms() - began, LONGLONG(2001) * shortest);
        EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(ext()->CprmEraseFlag, 0);
        EXPECT_EQ(ext()->Io.CprmGateRetries, 0u);
    });
}

// An erase start that fails on the card closes the sequence it opened, so nothing waits.
TEST_F(E2eIoCprmGate, FailedEraseStartClosesTheErase)
{
    run_with_card([&] {
        EXPECT_EQ(sd_relay(kCmd32), SCSISTAT_CHECK_CONDITION);
        EXPECT_EQ(ext()->CprmEraseFlag, 0);
        std::vector<UCHAR> back;
        const LONGLONG began = tav_get_time_ms();
        EXPECT_EQ(read(kLba, kBlocks, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(ext()->Io.CprmGateRetries, 0u);
        EXPECT_LT(tav_get_time_ms() - began, 1000);
    });
}

// With SdErasePatch 0 the io thread does not ask the gate, even with an erase open.
TEST_F(E2eIoCprmGate, SwitchedOffGateLetsDataThroughAnOpenErase)
{
    run_with_card(
        [&] {
            ASSERT_EQ(ext()->CurrentPara->keep_cprm_without_rw_en, 0);
            open_erase();
            std::vector<UCHAR> back;
            EXPECT_EQ(read(kLba, kBlocks, &back).srb_status, SRB_STATUS_SUCCESS);
            EXPECT_EQ(ext()->Io.CprmGateRetries, 0u);
            EXPECT_EQ(ext()->CprmEraseFlag, 1);
        },
        frame_test::dword_line("SdErasePatch", 0));
}

} // namespace
