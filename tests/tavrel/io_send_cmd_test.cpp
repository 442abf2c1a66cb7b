// The driver's own SCSI commands (tav_send_cmd) on a started reader: they run through the
// io thread and come back with their data or as a device error on a check condition;
// malformed calls are refused; a command the io thread cannot take in time is cancelled
// rather than waited for without end (its request count comes back, or the removal at the
// end would wait for ever).
#include "e2e_io_fixture.h"

#include "tavrel/io/send_cmd.h"

namespace {

using reader_test::ReaderSetup;

class IoSendCmd : public io_test::IoReaderTest {
protected:
    void run_empty(const std::function<void()>& body)
    {
        ReaderSetup setup;
        setup.card_inserted = false;
        run_reader(setup, body);
    }
};

constexpr UCHAR INQUIRY[6] = {0x12, 0, 0, 0, 36, 0};
constexpr UCHAR TEST_UNIT_READY[6] = {0, 0, 0, 0, 0, 0};

TEST_F(IoSendCmd, InquiryComesBackWithItsData)
{
    run_empty([&] {
        UCHAR data[36] = {};
        ULONG length = sizeof(data);
        EXPECT_EQ(tav_send_cmd(ext(), 0, INQUIRY, 6, data, &length, TAV_SEND_FROM_CARD), STATUS_SUCCESS);
        EXPECT_EQ(length, 36u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data + 8), 8), "Generic-");
    });
}

TEST_F(IoSendCmd, CheckConditionIsADeviceError)
{
    run_empty([&] {
        EXPECT_EQ(tav_send_cmd(ext(), 0, TEST_UNIT_READY, 6, nullptr, nullptr, TAV_SEND_NO_DATA),
                  STATUS_IO_DEVICE_ERROR);
    });
}

TEST_F(IoSendCmd, MalformedCallsAreRefused)
{
    run_empty([&] {
        UCHAR data[36];
        ULONG length = sizeof(data);
        ULONG none = 0;
        EXPECT_EQ(tav_send_cmd(ext(), 0, INQUIRY, 6, nullptr, &length, TAV_SEND_FROM_CARD), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(tav_send_cmd(ext(), 0, INQUIRY, 6, data, nullptr, TAV_SEND_FROM_CARD), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(tav_send_cmd(ext(), 0, INQUIRY, 6, data, &none, TAV_SEND_FROM_CARD), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(tav_send_cmd(ext(), 0, INQUIRY, 0, data, &length, TAV_SEND_FROM_CARD), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(tav_send_cmd(ext(), 0, INQUIRY, 17, data, &length, TAV_SEND_FROM_CARD), STATUS_INVALID_PARAMETER);
    });
}

// While the I/O token stays taken the command is never run: the wait ends after its bound,
// the request is cancelled out of IoQueue, and the next command runs normally.
TEST_F(IoSendCmd, WaitIsBoundedWhileTheTokenIsHeld)
{
    run_empty([&] {
        tav_lock_device(ext());
        const LONGLONG before = tav_get_time_ms();
        UCHAR data[36];
        ULONG length = sizeof(data);
        EXPECT_EQ(tav_send_cmd(ext(), 0, INQUIRY, 6, data, &length, TAV_SEND_FROM_CARD), STATUS_CANCELLED);
        EXPECT_EQ(length, 0u);
        const LONGLONG waited = tav_get_time_ms() - before;
        EXPECT_GE(waited, TAV_SEND_CMD_WAIT_S * 1000);
        EXPECT_LT(waited, TAV_SEND_CMD_WAIT_S * 1000 + 100);
        EXPECT_EQ(io_queued(), 0u);
        tav_unlock_device(ext());
        length = sizeof(data);
        EXPECT_EQ(tav_send_cmd(ext(), 0, INQUIRY, 6, data, &length, TAV_SEND_FROM_CARD), STATUS_SUCCESS);
    });
}

} // namespace
