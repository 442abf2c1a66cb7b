// The dispatch routines on a started kc31 reader, driven by the stand-in user caller and
// by requests sent straight to the devices: open and close counts, cleanup of a file's
// waiting requests, raw reads and writes, system control, the shutdown notice and the
// children's SRBs.
#include <gtest/gtest.h>

#include "ioctl_fixture.h"
#include "memlog_text.h"
#include "tavrel/frame/kernel_helpers.h"

namespace {

using ioctl_test::kUser;
using ntsim_test::UserBuffer;
using ntsim_test::UserCaller;

class Dispatch : public ioctl_test::ReaderIoctl {};

// Raw reads and writes of more than 128 blocks go to the io thread.
constexpr ULONG kQueuedLength = 66048;
constexpr ULONG kRefusedLength = 65536;

TEST_F(Dispatch, FunctionDeviceCountsItsOpenHandles)
{
    run([&] {
        start();
        {
            UserCaller a(kUser), b(kUser);
            ASSERT_EQ(a.open(fdo_link()), STATUS_SUCCESS);
            ASSERT_EQ(b.open(fdo_link()), STATUS_SUCCESS);
            EXPECT_EQ(ext()->OpenHandleCount, 2);
            a.close();
            EXPECT_EQ(ext()->OpenHandleCount, 1);
        }
        EXPECT_EQ(ext()->OpenHandleCount, 0);
        finish();
    });
}

// A stopped reader cannot be opened; its children can, whatever the reader's state.
TEST_F(Dispatch, StoppedFunctionDeviceRefusesToOpenButItsChildDoesNot)
{
    run([&] {
        start();
        const std::u16string link = fdo_link();
        ASSERT_EQ(ntsim::pnp::stop(pdo()), STATUS_SUCCESS);
        ASSERT_EQ(ext()->DeviceState, Stopped);
        UserCaller reader(kUser), disk(kUser);
        EXPECT_EQ(call(fdo(), IRP_MJ_CREATE), STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(ext()->OpenHandleCount, 0);
        ASSERT_EQ(disk.open(name_of(child())), STATUS_SUCCESS);
        EXPECT_EQ(child_ext()->OpenHandleCount, 1);
        disk.close();
        ASSERT_EQ(ntsim::pnp::start(pdo()), STATUS_SUCCESS);
        EXPECT_EQ(reader.open(link), STATUS_SUCCESS);
        reader.close();
        finish();
    });
}

TEST_F(Dispatch, ChildClosedMoreOftenThanOpenedStaysAtZero)
{
    run([&] {
        start();
        EXPECT_EQ(call(child(), IRP_MJ_CREATE), STATUS_SUCCESS);
        EXPECT_EQ(call(child(), IRP_MJ_CLOSE), STATUS_SUCCESS);
        EXPECT_EQ(call(child(), IRP_MJ_CLOSE), STATUS_INVALID_HANDLE);
        EXPECT_EQ(child_ext()->OpenHandleCount, 0);
        EXPECT_EQ(call(child(), IRP_MJ_CREATE), STATUS_SUCCESS);
        EXPECT_EQ(child_ext()->OpenHandleCount, 1);
        EXPECT_EQ(call(child(), IRP_MJ_CLOSE), STATUS_SUCCESS);
        finish();
    });
}

// While the test holds the I/O token the io thread takes nothing, so raw reads wait in
// IoQueue. Cleanup of one file cancels exactly that file's requests, each once, and gives
// back their counts; a request of another file stays and runs once the token is free.
TEST_F(Dispatch, CleanupCancelsOnlyTheClosingFilesWaitingRequests)
{
    run([&] {
        start();
        UserCaller reader(kUser), disk(kUser);
        ASSERT_EQ(reader.open(fdo_link()), STATUS_SUCCESS);
        ASSERT_EQ(disk.open(name_of(child())), STATUS_SUCCESS);
        tav_lock_device(ext());
        struct Read {
            PKTHREAD thread;
            NTSTATUS status;
            ULONG_PTR information;
        };
        std::vector<Read> reads(4, Read{nullptr, STATUS_PENDING, 99});
        std::vector<std::unique_ptr<UserBuffer>> buffers;
        for (size_t i = 0; i < reads.size(); ++i) {
            buffers.push_back(std::make_unique<UserBuffer>(kQueuedLength));
            UserCaller& caller = i < 3 ? reader : disk; // the last one through the child
            reads[i].thread = kernel.start_thread("reader", [&, i] {
                reads[i].status = caller.read(*buffers[i], &reads[i].information);
            });
        }
        ASSERT_TRUE(wait_until([&] { return io_queued() == 4; }));
        const LONG outstanding = ext()->OutstandingIO;

        EXPECT_EQ(call(fdo(), IRP_MJ_CLEANUP, reader.file()), STATUS_SUCCESS);
        for (size_t i = 0; i < 3; ++i) {
            KeWaitForSingleObject(reads[i].thread, Executive, KernelMode, FALSE, nullptr);
            EXPECT_EQ(reads[i].status, STATUS_CANCELLED);
            EXPECT_EQ(reads[i].information, 0u);
        }
        EXPECT_EQ(ext()->OutstandingIO, outstanding - 3);
        EXPECT_EQ(io_queued(), 1u);

        tav_unlock_device(ext());
        KeWaitForSingleObject(reads[3].thread, Executive, KernelMode, FALSE, nullptr);
        EXPECT_NE(reads[3].status, STATUS_CANCELLED); // the io thread ran it
        EXPECT_EQ(io_queued(), 0u);
        reader.close();
        disk.close();
        finish();
    });
}

// Short raw transfers are refused at once; only runs the io thread turns into READ(10) or
// WRITE(10) are queued, on the function device and on a child alike.
TEST_F(Dispatch, RawTransfersOfUpTo128BlocksAreRefused)
{
    run([&] {
        start();
        UserCaller reader(kUser), disk(kUser);
        ASSERT_EQ(reader.open(fdo_link()), STATUS_SUCCESS);
        ASSERT_EQ(disk.open(name_of(child())), STATUS_SUCCESS);
        UserBuffer buffer(kQueuedLength);
        ULONG_PTR information = 7;
        for (UserCaller* caller : {&reader, &disk}) {
            EXPECT_EQ(caller->read(buffer.data(), kRefusedLength, 0, &information), STATUS_NOT_SUPPORTED);
            EXPECT_EQ(information, 0u);
            EXPECT_EQ(caller->write(buffer.data(), 512, 0, &information), STATUS_NOT_SUPPORTED);
            EXPECT_EQ(information, 0u);
        }
        tav_lock_device(ext());
        PKTHREAD writer = kernel.start_thread("writer", [&] { reader.write(buffer); });
        EXPECT_TRUE(wait_until([&] { return io_queued() == 1; }));
        tav_unlock_device(ext());
        KeWaitForSingleObject(writer, Executive, KernelMode, FALSE, nullptr);
        reader.close();
        disk.close();
        finish();
    });
}

// A child's raw transfer is the reader's: refused while the reader is stopped.
TEST_F(Dispatch, RawTransferOfAStoppedReaderFails)
{
    run([&] {
        start();
        UserCaller disk(kUser);
        ASSERT_EQ(disk.open(name_of(child())), STATUS_SUCCESS);
        ASSERT_EQ(ntsim::pnp::stop(pdo()), STATUS_SUCCESS);
        UserBuffer buffer(kQueuedLength);
        EXPECT_EQ(disk.read(buffer), STATUS_IO_DEVICE_ERROR);
        disk.close();
        finish();
    });
}

// The function device passes internal device control and system control to the PCI
// function below it unchanged; a child answers system control itself, leaving the status.
TEST_F(Dispatch, FunctionDevicePassesInternalAndSystemControlDown)
{
    run([&] {
        start();
        for (UCHAR major : {IRP_MJ_INTERNAL_DEVICE_CONTROL, IRP_MJ_SYSTEM_CONTROL}) {
            SCOPED_TRACE(major);
            EXPECT_EQ(call(fdo(), major), call(pdo(), major));
        }
        ULONG_PTR information = 0;
        EXPECT_EQ(call(
                      child(), IRP_MJ_SYSTEM_CONTROL,
                      [](PIRP irp, PIO_STACK_LOCATION) {
                          irp->IoStatus.Status = STATUS_NOT_FOUND;
                          irp->IoStatus.Information = 5;
                      },
                      &information),
                  STATUS_NOT_FOUND);
        EXPECT_EQ(information, 5u);
        finish();
    });
}

// The system's shutdown notice reaches the function device (it registered for it when it
// was added) and a child answers its own; both complete at once with nothing returned,
// and the reader stays started and can still be opened.
TEST_F(Dispatch, ShutdownReachesTheReaderAndLeavesItWorking)
{
    MaskScope masks;
    run([&] {
        start();
        dbg |= TAV_DBG_MEMLOG;
        dbgmem = TAV_DBG_INFO;
        const size_t before = memlog_text().size();
        ntsim::io::send_shutdown();
        EXPECT_NE(memlog_text().find("tav_shutdown : -> tav_shutdown Fdo \n", before), std::string::npos)
            << memlog_text().substr(before);
        ULONG_PTR information = 9;
        EXPECT_EQ(call(
                      child(), IRP_MJ_SHUTDOWN, [](PIRP irp, PIO_STACK_LOCATION) { irp->IoStatus.Information = 9; },
                      &information),
                  STATUS_SUCCESS);
        EXPECT_EQ(information, 0u);
        EXPECT_NE(memlog_text().find("tav_shutdown : -> tav_shutdown Pdo for Lun 0\n", before), std::string::npos);

        EXPECT_EQ(ext()->DeviceState, Working);
        UserCaller tool(kUser);
        EXPECT_EQ(tool.open(fdo_link()), STATUS_SUCCESS);
        tool.close();
        finish();
    });
}

SCSI_REQUEST_BLOCK srb_of(UCHAR function)
{
    SCSI_REQUEST_BLOCK srb = {};
    srb.Length = sizeof(srb);
    srb.Function = function;
    srb.SrbStatus = 0xEE;
    return srb;
}

// Claim, release, flush and unknown functions are answered at once, in order.
TEST_F(Dispatch, ChildAnswersClaimReleaseFlushAndUnknownFunctions)
{
    struct Step {
        UCHAR function;
        UCHAR srb_status;
        NTSTATUS status;
    };
    const Step steps[] = {
        {SRB_FUNCTION_CLAIM_DEVICE, SRB_STATUS_SUCCESS, STATUS_SUCCESS},
        {SRB_FUNCTION_CLAIM_DEVICE, SRB_STATUS_BUSY, STATUS_DEVICE_BUSY}, // no release in between
        {SRB_FUNCTION_RELEASE_DEVICE, SRB_STATUS_SUCCESS, STATUS_SUCCESS},
        {SRB_FUNCTION_CLAIM_DEVICE, SRB_STATUS_SUCCESS, STATUS_SUCCESS},
        {SRB_FUNCTION_FLUSH, SRB_STATUS_SUCCESS, STATUS_SUCCESS},
        {SRB_FUNCTION_RESET_BUS, SRB_STATUS_ERROR, STATUS_UNSUCCESSFUL},
    };
    run([&] {
        start();
        for (const Step& step : steps) {
            SCOPED_TRACE(step.function);
            SCSI_REQUEST_BLOCK srb = srb_of(step.function);
            EXPECT_EQ(send_srb(child(), &srb), step.status);
            EXPECT_EQ(srb.SrbStatus, step.srb_status);
            if (step.function == SRB_FUNCTION_CLAIM_DEVICE && step.status == STATUS_SUCCESS) {
                EXPECT_EQ(srb.DataBuffer, child()); // the claimed device
            }
        }
        finish();
    });
}

// An SRB to execute is queued whatever LUN it names: it runs on the child's LUN.
TEST_F(Dispatch, ChildQueuesCommandsOnItsOwnLun)
{
    run([&] {
        start();
        SCSI_REQUEST_BLOCK srb = srb_of(SRB_FUNCTION_EXECUTE_SCSI);
        srb.Lun = 5;
        srb.CdbLength = 6;
        srb.SrbFlags = SRB_FLAGS_NO_DATA_TRANSFER;
        srb.TimeOutValue = 10;
        const NTSTATUS status = send_srb(child(), &srb); // TEST UNIT READY without a card
        EXPECT_NE(status, STATUS_PENDING);
        EXPECT_EQ(srb.Lun, 0);
        EXPECT_NE(srb.SrbStatus, SRB_STATUS_PENDING); // completed by the threads
        finish();
    });
}

// The wake tables: with the keep flag only the codes that reach the hardware, or wait for
// the I/O token (the drive map), wake a suspended reader; without it every code does but the
// power-state query on the reader.
TEST(DispatchWake, CodesThatNeedTheReaderInD0)
{
    const ULONG woken[] = {IOCTL_SCSI_PASS_THROUGH, IOCTL_SCSI_PASS_THROUGH_DIRECT, IOCTL_TAV_READ_CFG,
                           IOCTL_TAV_WRITE_CFG, IOCTL_TAV_GET_LUN_DRIVE};
    const ULONG reader_only[] = {IOCTL_TAV_DUMP_PARAS, IOCTL_TAV_DUMP_PARAS_STRING, IOCTL_TAV_DUMP_MEM_LOG,
                                 IOCTL_STORAGE_QUERY_PROPERTY};
    for (ULONG code : woken) {
        EXPECT_TRUE(tav_ioctl_need_wake_to_d0_fdo(code, 1)) << std::hex << code;
        EXPECT_TRUE(tav_ioctl_need_wake_to_d0_fdo(code, 0)) << std::hex << code;
    }
    for (ULONG code : reader_only) {
        EXPECT_FALSE(tav_ioctl_need_wake_to_d0_fdo(code, 1)) << std::hex << code;
        EXPECT_TRUE(tav_ioctl_need_wake_to_d0_fdo(code, 0)) << std::hex << code;
    }
    EXPECT_FALSE(tav_ioctl_need_wake_to_d0_fdo(IOCTL_TAV_GET_SS_STATE, 0));

    const ULONG child_codes[] = {IOCTL_SCSI_GET_ADDRESS,        IOCTL_SCSI_PASS_THROUGH,
                                 IOCTL_SCSI_PASS_THROUGH_DIRECT, IOCTL_ATA_PASS_THROUGH,
                                 IOCTL_ATA_PASS_THROUGH_DIRECT,  IOCTL_DISK_GET_DRIVE_GEOMETRY,
                                 IOCTL_DISK_GET_MEDIA_TYPES,     IOCTL_SFFDISK_DEVICE_COMMAND,
                                 IOCTL_STORAGE_GET_MEDIA_TYPES,  IOCTL_STORAGE_QUERY_PROPERTY,
                                 IOCTL_MOUNTDEV_LINK_CREATED};
    for (ULONG code : child_codes) {
        EXPECT_TRUE(tav_ioctl_need_wake_to_d0_pdo(code, 1)) << std::hex << code;
    }
    for (ULONG code : {IOCTL_TAV_DUMP_MEM_LOG, IOCTL_DISK_GET_LENGTH_INFO}) {
        EXPECT_FALSE(tav_ioctl_need_wake_to_d0_pdo(code, 1)) << std::hex << code;
        EXPECT_TRUE(tav_ioctl_need_wake_to_d0_pdo(code, 0)) << std::hex << code;
    }
}

} // namespace
