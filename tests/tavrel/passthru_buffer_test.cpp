// What a pass-through request gives back to its caller: only the caller's own input and
// what the driver wrote. The I/O manager's system buffer is as long as the longer of input
// and output, and its bytes beyond the input are stale pool (the simulation fills them
// with 0xA5); none of them may go back.
#include <cstring>

#include <support/user_caller.h>

#include "reader_fixture.h"

namespace {

class PassthruBuffer : public reader_test::ReaderTest {
protected:
    void run_empty(const std::function<void()>& body)
    {
        reader_test::ReaderSetup setup;
        setup.card_inserted = false;
        run_reader(setup, body);
    }
};

constexpr ULONG SENSE_AT = sizeof(SCSI_PASS_THROUGH);

bool zero(const std::vector<UCHAR>& bytes, size_t from, size_t to)
{
    for (size_t i = from; i < to; i++)
        if (bytes[i] != 0)
            return false;
    return true;
}

// A buffered INQUIRY whose data area lies far behind the input: the gap comes back zeroed.
TEST_F(PassthruBuffer, BufferedGapBeyondTheInputComesBackZeroed)
{
    run_empty([&] {
        ntsim_test::UserCaller app;
        ASSERT_EQ(app.open(disk()->link()), STATUS_SUCCESS);
        constexpr ULONG DATA_AT = 256, DATA_LENGTH = 96;
        SCSI_PASS_THROUGH h = {};
        h.Length = sizeof(h);
        h.CdbLength = 6;
        h.SenseInfoLength = 18;
        h.DataIn = SCSI_IOCTL_DATA_IN;
        h.DataTransferLength = DATA_LENGTH;
        h.DataBufferOffset = DATA_AT;
        h.SenseInfoOffset = SENSE_AT;
        const UCHAR inquiry[6] = {0x12, 0, 0, 0, DATA_LENGTH, 0};
        std::memcpy(h.Cdb, inquiry, sizeof(inquiry));
        ntsim_test::UserBuffer in(SENSE_AT + 18), out(DATA_AT + DATA_LENGTH);
        std::vector<UCHAR> request(in.size(), 0);
        std::memcpy(request.data(), &h, sizeof(h));
        in.fill(request);
        ULONG_PTR information = 0;
        ASSERT_EQ(app.ioctl(IOCTL_SCSI_PASS_THROUGH, in, out, &information), STATUS_SUCCESS);
        ASSERT_EQ(information, DATA_AT + DATA_LENGTH);
        const std::vector<UCHAR> back = out.bytes(information);
        EXPECT_TRUE(zero(back, in.size(), DATA_AT));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.data() + DATA_AT + 8), 8), "Generic-");
        app.close();
    });
}

// A direct request gives back its header and only the sense bytes written (18 of its
// 32-byte sense area after a check condition), nothing beyond them.
TEST_F(PassthruBuffer, DirectGivesBackOnlyTheSenseWritten)
{
    run_empty([&] {
        ntsim_test::UserCaller app;
        ASSERT_EQ(app.open(disk()->link()), STATUS_SUCCESS);
        SCSI_PASS_THROUGH_DIRECT h = {};
        h.Length = sizeof(h);
        h.CdbLength = 6; // TEST UNIT READY: no medium
        h.SenseInfoLength = 32;
        h.DataIn = SCSI_IOCTL_DATA_UNSPECIFIED;
        h.SenseInfoOffset = sizeof(h);
        ntsim_test::UserBuffer in(sizeof(h)), out(sizeof(h) + 32);
        std::vector<UCHAR> request(sizeof(h));
        std::memcpy(request.data(), &h, sizeof(h));
        in.fill(request);
        ULONG_PTR information = 0;
        ASSERT_EQ(app.ioctl(IOCTL_SCSI_PASS_THROUGH_DIRECT, in, out, &information), STATUS_SUCCESS);
        EXPECT_EQ(information, sizeof(h) + 18);
        const std::vector<UCHAR> back = out.bytes(information);
        EXPECT_EQ(back[2], SCSISTAT_CHECK_CONDITION);
        EXPECT_EQ(back[7], 18); // SenseInfoLength
        EXPECT_EQ(back[sizeof(h) + 12], 0x3A);
        app.close();
    });
}

} // namespace
