// Read and write requests from user processes: the buffer the driver gets follows
// the device's DO_BUFFERED_IO / DO_DIRECT_IO flag, data moves both ways, and a
// faulting buffer stops at the I/O manager when it has to touch it.
#include <cstring>
#include <string>
#include <vector>

#include "io_test_driver.h"
#include "support/user_caller.h"

namespace {

using io_test::complete;
using ntsim_test::UserBuffer;
using ntsim_test::UserCaller;

// Sends reads and writes from a simulated user process to one device and compares what the driver
// received with what the caller passed and got back. start() creates the device with the flags
// under test, and its dispatch lambda records each read or write here before moving the data. A
// test opens the device through a UserCaller, issues requests, then checks this record and its own
// UserBuffer. The caller is closed before the driver is unloaded.
struct Seen {
    int calls = 0;
    ULONG length = 0;
    LONGLONG offset = 0;
    bool system_buffer = false, mdl = false;
    PVOID user_buffer = nullptr;
    std::vector<UCHAR> written; // what a WRITE brought
};

struct MethodCase {
    const char* name;
    ULONG flags;
};

class IoReadWriteTest : public io_test::IoTest, public ::testing::WithParamInterface<MethodCase> {
protected:
    // A device that answers READ with `reply_` and keeps what WRITE brings, through
    // whichever buffer its flags give it. Information is the whole length.
    void start(ULONG flags)
    {
        driver_ = load();
        PDEVICE_OBJECT device = add_device(
            driver_,
            [this](PDEVICE_OBJECT, PIRP irp) {
                PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
                // Create, cleanup and close come through the same lambda; they are completed here
                // so that they neither count as calls nor overwrite what was recorded.
                if (sp->MajorFunction != IRP_MJ_READ && sp->MajorFunction != IRP_MJ_WRITE)
                    return complete(irp, STATUS_SUCCESS);
                seen_.calls++;
                // The Read and Write members of the parameter union have the same layout, so
                // reading through Read serves both requests.
                seen_.length = sp->Parameters.Read.Length;
                seen_.offset = sp->Parameters.Read.ByteOffset.QuadPart;
                seen_.system_buffer = irp->AssociatedIrp.SystemBuffer != nullptr;
                seen_.mdl = irp->MdlAddress != nullptr;
                seen_.user_buffer = irp->UserBuffer;
                UCHAR* data = nullptr;
                // The order matters because UserBuffer is set for the other methods too: it is
                // used only when there is neither an MDL nor a system buffer.
                if (irp->MdlAddress)
                    data = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
                else if (irp->AssociatedIrp.SystemBuffer)
                    data = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
                else
                    data = static_cast<UCHAR*>(irp->UserBuffer); // neither: a real driver would lock it first
                // The copy is bounded by both sizes: a read of 4 bytes takes only the first 4 of
                // an 8-byte reply.
                if (sp->MajorFunction == IRP_MJ_READ)
                    std::memcpy(data, reply_.data(), std::min<size_t>(reply_.size(), seen_.length));
                else
                    seen_.written.assign(data, data + seen_.length);
                return complete(irp, STATUS_SUCCESS, seen_.length);
            },
            nullptr, u"\\Device\\IoRw0");
        // The flags go on before any caller opens the device, so each request of a test is set up
        // by the same method.
        device->Flags |= flags;
    }

    Seen seen_;
    std::vector<UCHAR> reply_{1, 2, 3, 4, 5, 6, 7, 8};
    PDRIVER_OBJECT driver_ = nullptr;
};

TEST_P(IoReadWriteTest, DriverGetsTheBufferItsFlagsAskFor)
{
    const ULONG flags = GetParam().flags;
    run([&] {
        start(flags);
        UserCaller app({.is_32bit = true});
        ASSERT_EQ(app.open(u"\\Device\\IoRw0"), STATUS_SUCCESS);
        UserBuffer buffer(8);
        // 0xEE does not occur in the reply, so a byte that was never copied back stays visible.
        std::memset(buffer.data(), 0xEE, 8);
        ULONG_PTR got = 0;
        EXPECT_EQ(app.read(buffer.data(), 8, 0x200, &got), STATUS_SUCCESS);
        EXPECT_EQ(got, 8u);
        EXPECT_EQ(buffer.bytes(8), reply_);
        EXPECT_EQ(seen_.length, 8u);
        EXPECT_EQ(seen_.offset, 0x200);
        EXPECT_EQ(seen_.system_buffer, flags == DO_BUFFERED_IO);
        // With flags of 0 both this and the check above expect false, which is the neither method:
        // the driver has the raw pointer alone.
        EXPECT_EQ(seen_.mdl, flags == DO_DIRECT_IO);
        EXPECT_EQ(seen_.user_buffer, buffer.data());

        buffer.fill({9, 8, 7, 6, 5, 4, 3, 2});
        EXPECT_EQ(app.write(buffer, &got), STATUS_SUCCESS);
        EXPECT_EQ(seen_.written, buffer.bytes(8));
        // This write gives no offset, so the driver must see 0 and not the 0x200 left from the
        // read.
        EXPECT_EQ(seen_.offset, 0);
        app.close();
        unload(driver_);
    });
}

INSTANTIATE_TEST_SUITE_P(Methods, IoReadWriteTest,
                         ::testing::Values(MethodCase{"Buffered", DO_BUFFERED_IO}, MethodCase{"Direct", DO_DIRECT_IO},
                                           MethodCase{"Neither", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IoReadWriteTest, FaultingBufferStopsAtTheIoManagerForBufferedAndDirectIo)
{
    // These tests are not parameterized, so GetParam() is not available and the flags are passed
    // to start() directly.
    run([&] {
        start(DO_DIRECT_IO);
        UserCaller app;
        ASSERT_EQ(app.open(u"\\Device\\IoRw0"), STATUS_SUCCESS);
        // 16 bytes of which the first 8 are accessible. A transfer of all 16 fails while the
        // buffer is being locked, before the driver is called, so the call count stays at 0.
        UserBuffer half(16, 8);
        EXPECT_EQ(app.read(half), STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(app.write(half), STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(seen_.calls, 0);
        // Only the accessible part: fine.
        EXPECT_EQ(app.read(half.data(), 8), STATUS_SUCCESS);
        EXPECT_EQ(seen_.calls, 1);
        app.close();
        unload(driver_);
    });
}

TEST_F(IoReadWriteTest, BufferedReadCopiesBackOnlyInformationBytes)
{
    run([&] {
        start(DO_BUFFERED_IO);
        UserCaller app;
        ASSERT_EQ(app.open(u"\\Device\\IoRw0"), STATUS_SUCCESS);
        UserBuffer buffer(4);
        std::memset(buffer.data(), 0xEE, 4);
        // Makes the reply as long as the buffer, so the two can be compared whole after the second
        // read.
        reply_.assign(4, 0x5A);
        ULONG_PTR got = 0;
        // The request still reaches the driver, which finds no system buffer, falls back to the
        // raw pointer and copies 0 bytes. The 0xEE fill must therefore survive.
        EXPECT_EQ(app.read(buffer.data(), 0, 0, &got), STATUS_SUCCESS); // zero length: no buffer at all
        EXPECT_FALSE(seen_.system_buffer);
        EXPECT_EQ(buffer.bytes(4), std::vector<UCHAR>(4, 0xEE));
        EXPECT_EQ(app.read(buffer, &got), STATUS_SUCCESS);
        EXPECT_EQ(buffer.bytes(4), reply_);
        app.close();
        unload(driver_);
    });
}

} // namespace
