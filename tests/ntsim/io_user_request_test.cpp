// Device control from user processes: the buffer rules of each transfer method,
// the 32-bit caller flag, privileges, faulting user buffers, and the handle's
// CREATE / CLEANUP / CLOSE.
#include <cstring>
#include <string>
#include <vector>

#include "io_test_driver.h"
#include "support/user_caller.h"

namespace {

using io_test::complete;
using ntsim_test::UserBuffer;
using ntsim_test::UserCaller;

// Drives one device from simulated user processes and compares what its driver recorded with what
// the caller got back. start() loads the driver, creates the device and links a DosDevices name to
// it; device_control() then copies each request into seen_ and answers it from reply_ and
// information_, which a test sets before its ioctl. Other requests only leave their major code in
// majors_. The transfer method is part of the control code, so these four codes select the four
// buffer paths. Tests that call start() finish with stop(), once their handles and references are
// gone.
constexpr ULONG kBuffered = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kInDirect = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_IN_DIRECT, FILE_ANY_ACCESS);
constexpr ULONG kOutDirect = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
constexpr ULONG kNeither = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_NEITHER, FILE_ANY_ACCESS);

// What the driver saw of the last device-control request.
struct Seen {
    int calls = 0;
    // A copy taken before the reply is written, since for METHOD_BUFFERED the reply overwrites the
    // input in the same memory.
    std::vector<UCHAR> system_buffer;
    ULONG in_length = 0, out_length = 0;
    PVOID type3 = nullptr, user_buffer = nullptr;
    // The whole range described by the MDL, copied before an OUT_DIRECT reply changes it.
    std::vector<UCHAR> mdl_bytes;
    BOOLEAN is_32bit = FALSE, load_driver_privilege = FALSE;
    KPROCESSOR_MODE mode = KernelMode;
};

class IoUserRequestTest : public io_test::IoTest {
protected:
    // The driver's device-control behaviour: writes `reply` (to the system buffer or the
    // MDL, per method) and completes with `information`.
    void start()
    {
        driver_ = load();
        device_ = add_device(
            driver_,
            [this](PDEVICE_OBJECT, PIRP irp) {
                PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
                if (sp->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
                    majors_.push_back(sp->MajorFunction);
                    // Only a create can be made to fail; cleanup and close succeed whatever
                    // create_status_ holds.
                    return complete(irp, sp->MajorFunction == IRP_MJ_CREATE ? create_status_ : STATUS_SUCCESS);
                }
                return device_control(irp, sp);
            },
            nullptr, u"\\Device\\IoTest0");
        UNICODE_STRING link, name;
        RtlInitUnicodeString(&link, u"\\DosDevices\\IoTest0");
        RtlInitUnicodeString(&name, u"\\Device\\IoTest0");
        ASSERT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
    }

    // Records the request first, then answers by method. METHOD_NEITHER returns from its own
    // branch because the driver has to lock the caller's memory itself; the other methods share
    // the completion at the end. Each path completes the IRP exactly once.
    NTSTATUS device_control(PIRP irp, PIO_STACK_LOCATION sp)
    {
        seen_.calls++;
        seen_.in_length = sp->Parameters.DeviceIoControl.InputBufferLength;
        seen_.out_length = sp->Parameters.DeviceIoControl.OutputBufferLength;
        seen_.type3 = sp->Parameters.DeviceIoControl.Type3InputBuffer;
        seen_.user_buffer = irp->UserBuffer;
        seen_.is_32bit = IoIs32bitProcess(irp);
        seen_.mode = irp->RequestorMode;
        // The check takes the requestor's mode and not KernelMode, for which it would succeed
        // whoever the caller is.
        seen_.load_driver_privilege =
            SeSinglePrivilegeCheck(RtlConvertLongToLuid(SE_LOAD_DRIVER_PRIVILEGE), irp->RequestorMode);
        ULONG method = METHOD_FROM_CTL_CODE(sp->Parameters.DeviceIoControl.IoControlCode);
        auto sys = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        // A buffered request has one buffer for both directions, so 4 bytes in and 8 out give 8.
        // For direct methods the system buffer holds the input only, and the output is described
        // by the MDL.
        ULONG sys_length = method == METHOD_BUFFERED ? std::max(seen_.in_length, seen_.out_length) : seen_.in_length;
        // Without a system buffer the range is null to null, which leaves the copy empty and adds
        // no length to a null pointer.
        seen_.system_buffer.assign(sys, sys ? sys + sys_length : sys);
        if (method == METHOD_NEITHER) {
            // A caller's raw buffer is only touched once it is locked safely.
            if (!seen_.out_length)
                return complete(irp, STATUS_SUCCESS);
            PMDL mdl = IoAllocateMdl(irp->UserBuffer, seen_.out_length, FALSE, FALSE, nullptr);
            HANDLE secure;
            // An inaccessible buffer comes back as a failure status, which is passed on to the
            // caller. The secure handle is used only after success and goes back to nt_unlock_user
            // together with the MDL.
            NTSTATUS status = nt_probe_and_lock_user(mdl, irp->RequestorMode, IoWriteAccess, &secure);
            if (NT_SUCCESS(status)) {
                std::memcpy(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute), reply_.data(),
                            std::min<size_t>(reply_.size(), seen_.out_length));
                nt_unlock_user(mdl, secure);
            }
            // The driver allocated this MDL and did not attach it to the IRP, so it frees it on
            // both outcomes, after the unlock when there was a lock.
            IoFreeMdl(mdl);
            return complete(irp, status, NT_SUCCESS(status) ? information_ : 0);
        }
        // A request with no input and no output has no system buffer, so there is nothing to
        // write.
        if (method == METHOD_BUFFERED && sys) {
            // Bounded by the system buffer and not by the caller's output length: with 16 bytes in
            // and 4 out all 8 reply bytes are written, and the I/O manager copies back just what
            // Information allows.
            std::memcpy(sys, reply_.data(), std::min<size_t>(reply_.size(), sys_length));
        } else if (irp->MdlAddress) {
            auto va = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
            seen_.mdl_bytes.assign(va, va + MmGetMdlByteCount(irp->MdlAddress));
            // IN_DIRECT uses the MDL as a source, so the caller's data is left as it was.
            if (method == METHOD_OUT_DIRECT)
                std::memcpy(va, reply_.data(), std::min<size_t>(reply_.size(), MmGetMdlByteCount(irp->MdlAddress)));
        }
        return complete(irp, STATUS_SUCCESS, information_);
    }

    // Removes the link before the device it names is deleted. unload() deletes the device, so
    // callers must have closed their handles by now.
    void stop()
    {
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, u"\\DosDevices\\IoTest0");
        IoDeleteSymbolicLink(&link);
        unload(driver_);
    }

    std::vector<UCHAR> reply_{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    // Becomes IoStatus.Information: the number of bytes the driver claims to have produced,
    // whether or not it wrote that many.
    ULONG_PTR information_ = 0;
    NTSTATUS create_status_ = STATUS_SUCCESS;
    Seen seen_;
    // Major codes other than device control, in order of arrival.
    std::vector<UCHAR> majors_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
};

TEST_F(IoUserRequestTest, HandleSendsCreateThenCleanupAndClose)
{
    run([&] {
        start();
        {
            // The inner scope ends the caller's life before the check, and it is this that closes
            // the handle and sends CLEANUP and CLOSE.
            UserCaller app;
            ASSERT_EQ(app.open(u"\\\\.\\IoTest0"), STATUS_SUCCESS);
        }
        EXPECT_EQ(majors_, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
        UserCaller nobody;
        EXPECT_EQ(nobody.open(u"\\??\\NoSuchDevice"), STATUS_OBJECT_NAME_NOT_FOUND);
        stop();
    });
}

// A create the driver refuses gets neither CLEANUP nor CLOSE, and its file object goes
// at once: nothing of it is left referenced at the end.
TEST_F(IoUserRequestTest, RefusedCreateLeavesNoFileObject)
{
    run([&] {
        start();
        // Takes effect at the open below, as start() itself sends no create.
        create_status_ = STATUS_ACCESS_DENIED;
        {
            UserCaller app;
            EXPECT_EQ(app.open(u"\\\\.\\IoTest0"), STATUS_ACCESS_DENIED);
        }
        EXPECT_EQ(majors_, (std::vector<UCHAR>{IRP_MJ_CREATE}));
        stop();
    });
}

TEST_F(IoUserRequestTest, DeviceObjectPointerSendsCreateAndCleanupThenCloseAtTheLastReference)
{
    run([&] {
        start();
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\DosDevices\\IoTest0");
        PFILE_OBJECT file = nullptr;
        PDEVICE_OBJECT device = nullptr;
        ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &device), STATUS_SUCCESS);
        EXPECT_EQ(device, device_);
        EXPECT_EQ(file->DeviceObject, device_);
        // IoGetDeviceObjectPointer opens a handle and closes it again before it returns, so
        // CLEANUP has already been sent. The file object it hands back is still referenced, which
        // holds CLOSE back until the dereference below.
        EXPECT_EQ(majors_, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP}));
        ObDereferenceObject(file);
        EXPECT_EQ(majors_, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
        RtlInitUnicodeString(&name, u"\\Device\\NoSuchDevice");
        EXPECT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &device), STATUS_OBJECT_NAME_NOT_FOUND);
        stop();
    });
}

// METHOD_BUFFERED: one system buffer of max(in, out) holding the input; Information
// bytes of it copied back to the caller's output buffer.
struct BufferedCase {
    // Byte counts: the two lengths the caller passes, and what the driver reports. information
    // stays within the 8 bytes of reply_, which the output check indexes with it.
    ULONG in, out, information;
};

class IoBufferedTest : public IoUserRequestTest, public ::testing::WithParamInterface<BufferedCase> {};

TEST_P(IoBufferedTest, CopiesInputInAndInformationBytesOut)
{
    const BufferedCase c = GetParam();
    run([&] {
        start();
        UserCaller app;
        ASSERT_EQ(app.open(u"\\??\\IoTest0"), STATUS_SUCCESS);
        // A length of 0 still gets a 1-byte buffer, so the pointer passed is a real one and the
        // length alone makes that side empty.
        UserBuffer in(c.in ? c.in : 1), out(c.out ? c.out : 1);
        for (ULONG i = 0; i < c.in; ++i)
            in.data()[i] = static_cast<UCHAR>(0xA0 + i);
        std::memset(out.data(), 0xEE, out.size());
        information_ = c.information;
        // Starts at a value that no case expects, so a count that was never stored is noticed even
        // where 0 is right.
        ULONG_PTR got = 99;
        EXPECT_EQ(app.ioctl(kBuffered, in.data(), c.in, out.data(), c.out, &got), STATUS_SUCCESS);
        EXPECT_EQ(got, c.information);
        EXPECT_EQ(seen_.system_buffer.size(), std::max(c.in, c.out));
        // Just the first c.in bytes are the caller's; with 4 in and 8 out nothing is claimed about
        // the other 4.
        EXPECT_EQ(std::vector<UCHAR>(seen_.system_buffer.begin(), seen_.system_buffer.begin() + c.in), in.bytes(c.in));
        // For 8 in, 8 out and Information 3, bytes 0 to 2 come from the reply and bytes 3 to 7
        // keep the 0xEE fill.
        for (ULONG i = 0; i < c.out; ++i)
            EXPECT_EQ(out.data()[i], i < c.information ? reply_[i] : 0xEE) << "byte " << i;
        app.close();
        stop();
    });
}

// The cases cover output longer than input, input longer than output, Information below the output
// length, no input, no output, and neither, where there is no system buffer.
INSTANTIATE_TEST_SUITE_P(Lengths, IoBufferedTest,
                         ::testing::Values(BufferedCase{4, 8, 8}, BufferedCase{16, 4, 4}, BufferedCase{8, 8, 3},
                                           BufferedCase{0, 8, 8}, BufferedCase{8, 0, 0}, BufferedCase{0, 0, 0}));

TEST_F(IoUserRequestTest, InformationLargerThanTheOutputBufferIsReportedAndNotCopied)
{
    expect_verifier("is larger than the caller's output buffer of 4 bytes");
    run([&] {
        start();
        UserCaller app;
        ASSERT_EQ(app.open(u"\\??\\IoTest0"), STATUS_SUCCESS);
        // The 8 input bytes make the system buffer 8 long, so the driver's reply fits in it and
        // only the reported 8 exceeds the caller's 4.
        UserBuffer in(8), out(4);
        information_ = 8;
        ULONG_PTR got = 0;
        app.ioctl(kBuffered, in, out, &got);
        // The count given to the caller is cut to the size of its output buffer.
        EXPECT_EQ(got, 4u);
        app.close();
        stop();
    });
}

TEST_F(IoUserRequestTest, DirectIoDescribesTheOutputBufferWithAnMdl)
{
    run([&] {
        start();
        UserCaller app;
        ASSERT_EQ(app.open(u"\\??\\IoTest0"), STATUS_SUCCESS);
        UserBuffer in(4), out(6000); // spans two pages
        in.fill({1, 2, 3, 4});
        // The pattern is the low byte of the index, so it repeats every 256 bytes: byte 256 is 0
        // again.
        for (ULONG i = 0; i < out.size(); ++i)
            out.data()[i] = static_cast<UCHAR>(i);

        // IN_DIRECT: the driver reads the caller's data through the MDL.
        EXPECT_EQ(app.ioctl(kInDirect, in, out), STATUS_SUCCESS);
        EXPECT_EQ(seen_.system_buffer, in.bytes(4));
        // Comparing all 6000 bytes shows that the mapping runs on across the page boundary.
        EXPECT_EQ(seen_.mdl_bytes, out.bytes(out.size()));

        // OUT_DIRECT: what the driver writes through the MDL lands in the caller's buffer.
        EXPECT_EQ(app.ioctl(kOutDirect, in, out), STATUS_SUCCESS);
        EXPECT_EQ(out.bytes(reply_.size()), reply_);
        app.close();
        stop();
    });
}

TEST_F(IoUserRequestTest, NeitherPassesTheCallersPointers)
{
    run([&] {
        start();
        UserCaller app;
        ASSERT_EQ(app.open(u"\\??\\IoTest0"), STATUS_SUCCESS);
        UserBuffer in(4), out(8);
        information_ = 8;
        EXPECT_EQ(app.ioctl(kNeither, in, out), STATUS_SUCCESS);
        EXPECT_EQ(seen_.type3, in.data());
        EXPECT_EQ(seen_.user_buffer, out.data());
        // With METHOD_NEITHER the I/O manager makes no system buffer, not even for the 4 input
        // bytes; they are reachable only through Type3InputBuffer.
        EXPECT_TRUE(seen_.system_buffer.empty());
        EXPECT_EQ(out.bytes(8), reply_);
        app.close();
        stop();
    });
}

TEST_F(IoUserRequestTest, FaultingBuffersGiveAStatusNotACrash)
{
    run([&] {
        start();
        UserCaller app;
        ASSERT_EQ(app.open(u"\\??\\IoTest0"), STATUS_SUCCESS);
        // The second argument is the accessible part: half can be used for its first 8 bytes and
        // none not at all.
        UserBuffer good(16), half(16, 8), none(16, 0);
        // The I/O manager reads and probes buffered and direct buffers itself: the driver never runs.
        EXPECT_EQ(app.ioctl(kBuffered, half, good), STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(app.ioctl(kOutDirect, good, none), STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(seen_.calls, 0);
        // METHOD_NEITHER: the driver locks the raw pointer safely and gets the status.
        EXPECT_EQ(app.ioctl(kNeither, good, half), STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(seen_.calls, 1);
        app.close();
        stop();
    });
}

TEST_F(IoUserRequestTest, UnguardedLockOfAFaultingUserBufferIsReported)
{
    expect_verifier("is not accessible user memory");
    run([&] {
        UserBuffer none(16, 0);
        PMDL mdl = IoAllocateMdl(none.data(), 16, FALSE, FALSE, nullptr);
        // Calls the lock routine directly, without the status-returning wrapper that
        // device_control() uses. The MDL must be left unlocked, so it is freed with no
        // MmUnlockPages.
        MmProbeAndLockPages(mdl, UserMode, IoWriteAccess);
        EXPECT_FALSE(mdl->MdlFlags & MDL_PAGES_LOCKED);
        IoFreeMdl(mdl);
    });
}

// The caller's kind and rights as the driver sees them.
struct CallerCase {
    const char* name;
    // The process is what the test sets up; the two BOOLEANs after it are what the driver is
    // expected to see.
    ntsim::io::UserProcess process;
    BOOLEAN is_32bit;
    BOOLEAN privileged;
};

class IoCallerTest : public IoUserRequestTest, public ::testing::WithParamInterface<CallerCase> {};

TEST_P(IoCallerTest, DriverSeesTheCallersWidthAndRights)
{
    run([&] {
        start();
        UserCaller app(GetParam().process);
        ASSERT_EQ(app.open(u"\\??\\IoTest0"), STATUS_SUCCESS);
        UserBuffer in(4), out(4);
        EXPECT_EQ(app.ioctl(kBuffered, in, out), STATUS_SUCCESS);
        EXPECT_EQ(seen_.mode, UserMode);
        EXPECT_EQ(seen_.is_32bit, GetParam().is_32bit);
        EXPECT_EQ(seen_.load_driver_privilege, GetParam().privileged);
        app.close();
        stop();
    });
}

// Pairs each width with each level of rights, so a result that followed the wrong one of the two
// would fail in at least one case.
INSTANTIATE_TEST_SUITE_P(Callers, IoCallerTest,
                         ::testing::Values(CallerCase{"NativeUser", {false, false}, FALSE, FALSE},
                                           CallerCase{"NativeAdministrator", {false, true}, FALSE, TRUE},
                                           CallerCase{"Wow64User", {true, false}, TRUE, FALSE},
                                           CallerCase{"Wow64Administrator", {true, true}, TRUE, TRUE}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IoUserRequestTest, KernelCallersHoldEveryPrivilege)
{
    run([&] {
        // For KernelMode the privilege check succeeds without looking at a token, so any privilege
        // will do here.
        EXPECT_TRUE(SeSinglePrivilegeCheck(RtlConvertLongToLuid(SE_TCB_PRIVILEGE), KernelMode));
        EXPECT_TRUE(SeSinglePrivilegeCheck(RtlConvertLongToLuid(SE_LOAD_DRIVER_PRIVILEGE), UserMode)); // system thread
    });
}

} // namespace
