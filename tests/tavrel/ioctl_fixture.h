// A started kc31 reader for the tests of the dispatch routines and device-control codes:
// the chip key's values from a registry fixture, the function device reached through its
// private interface, the children through their device names, and requests sent straight
// to a device object where no user handle can send them (close, cleanup, system control,
// SRBs). Handles a test opens must be closed before finish().
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <ntsim/io_host.h>
#include <ntsim/pnp_manager.h>
#include <support/user_caller.h>

#include "frame_fixture.h"
#include "tavrel/frame/device_interface.h"
#include "tavrel/frame/dispatch.h"

namespace ioctl_test {

// A registry fixture line for one REG_DWORD value of the chip key.
inline std::string dword(const char* name, ULONG value)
{
    char line[96];
    snprintf(line, sizeof line, "\"%s\"=dword:%08x\n", name, static_cast<unsigned>(value));
    return line;
}

// An administrator's and a plain user's process, native and 32-bit.
inline constexpr ntsim::io::UserProcess kAdmin{false, true};
inline constexpr ntsim::io::UserProcess kUser{false, false};
inline constexpr ntsim::io::UserProcess kAdmin32{true, true};
inline constexpr ntsim::io::UserProcess kUser32{true, false};

class ReaderIoctl : public frame_test::ReaderFixture {
protected:
    ReaderIoctl()
    {
        const hwsim::kc::ChipId chip = hwsim::kc::ChipId::kc31;
        plug(&chip);
    }

    // Loads the chip key's values (fixture lines; may be empty), the driver, and starts the reader.
    void start(const std::string& values = "")
    {
        set_parameters(values);
        load();
        ASSERT_NE(ext(), nullptr);
        ASSERT_EQ(ext()->DeviceState, Working);
    }

    // The private interface's link, by which tools open the function device.
    std::u16string fdo_link()
    {
        const std::vector<std::u16string> links = ntsim::io::device_interfaces(pdo(), true);
        return links.empty() ? std::u16string() : links.front();
    }

    PDEVICE_OBJECT child(UCHAR lun = 0) { return ext()->ChildPdo[lun]; }
    pdx* child_ext(UCHAR lun = 0) { return tav_pdx(child(lun)); }

    // The object name of a device ("\Device\..."), for opening it by name.
    static std::u16string name_of(PDEVICE_OBJECT device)
    {
        ULONG needed = 0;
        ObQueryNameString(device, nullptr, 0, &needed);
        std::vector<UCHAR> buffer(needed);
        auto* info = reinterpret_cast<POBJECT_NAME_INFORMATION>(buffer.data());
        if (!NT_SUCCESS(ObQueryNameString(device, info, needed, &needed)))
            return {};
        return std::u16string(info->Name.Buffer, info->Name.Length / sizeof(WCHAR));
    }

    // Sends a request of `major` (with `set_up(irp, stack)` filling its stack location) straight to
    // `device` and waits for its completion. `information` receives IoStatus.Information.
    template <typename SetUp>
    static NTSTATUS call(PDEVICE_OBJECT device, UCHAR major, SetUp set_up, ULONG_PTR* information = nullptr)
    {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
        if (irp == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->MajorFunction = major;
        set_up(irp, stack);
        IoSetCompletionRoutine(irp, signal_done, &done, TRUE, TRUE, TRUE);
        if (IoCallDriver(device, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        const NTSTATUS status = irp->IoStatus.Status;
        if (information != nullptr)
            *information = irp->IoStatus.Information;
        IoFreeIrp(irp);
        return status;
    }
    static NTSTATUS call(PDEVICE_OBJECT device, UCHAR major, PFILE_OBJECT file = nullptr)
    {
        return call(device, major, [&](PIRP, PIO_STACK_LOCATION s) { s->FileObject = file; });
    }

    // Sends an SRB to a device, as a class driver does.
    static NTSTATUS send_srb(PDEVICE_OBJECT device, SCSI_REQUEST_BLOCK* srb)
    {
        return call(device, IRP_MJ_SCSI, [&](PIRP irp, PIO_STACK_LOCATION s) {
            s->Parameters.Scsi.Srb = srb;
            srb->OriginalRequest = irp;
        });
    }

    // What a caller's output buffer holds before a request: bytes the driver did not
    // return still read so.
    static constexpr UCHAR kUnwritten = 0xC3;

    // Opens `device` for `process` and sends `code` with `input` and an output of
    // `out_length` bytes; the output's bytes afterwards are left in `reply`.
    static NTSTATUS ask(const std::u16string& device, ntsim::io::UserProcess process, ULONG code,
                        const std::vector<UCHAR>& input, ULONG out_length, ULONG_PTR* information,
                        std::vector<UCHAR>* reply = nullptr)
    {
        ntsim_test::UserCaller app(process);
        EXPECT_EQ(app.open(device), STATUS_SUCCESS);
        ntsim_test::UserBuffer in(input.empty() ? 1 : input.size()), out(out_length == 0 ? 1 : out_length);
        if (!input.empty())
            in.fill(input);
        std::memset(out.data(), kUnwritten, out.size());
        *information = 0x5A5A;
        const NTSTATUS status = app.ioctl(code, input.empty() ? nullptr : in.data(), ULONG(input.size()),
                                          out_length == 0 ? nullptr : out.data(), out_length, information);
        if (reply != nullptr)
            *reply = out.bytes(out_length);
        return status;
    }

    // A request sent from its own thread, so the test can look at the queues meanwhile.
    struct Pending {
        PKTHREAD thread = nullptr;
        NTSTATUS status = STATUS_PENDING;
        ULONG_PTR information = 0;
        std::vector<UCHAR> reply;
    };
    void send_async(Pending* p, const std::u16string& device, ntsim::io::UserProcess process, ULONG code,
                    std::vector<UCHAR> request)
    {
        p->thread = kernel.start_thread("caller", [this, p, device, process, code, request] {
            p->status = ask(device, process, code, request, ULONG(request.size()), &p->information, &p->reply);
        });
    }
    static void join(Pending* p) { KeWaitForSingleObject(p->thread, Executive, KernelMode, FALSE, nullptr); }

    // Requests waiting in one of the function device's queues.
    static size_t queued(PLIST_ENTRY head, PKSPIN_LOCK lock)
    {
        KIRQL irql;
        KeAcquireSpinLock(lock, &irql);
        size_t n = 0;
        for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink)
            ++n;
        KeReleaseSpinLock(lock, irql);
        return n;
    }
    size_t io_queued() { return queued(&ext()->IoQueueHead, &ext()->IoQueueLock); }

    // Lets the other simulated threads run, a virtual millisecond at a time, until `done`
    // holds (at most a virtual second); true when it did.
    template <typename Done>
    static bool wait_until(Done done)
    {
        for (int ms = 0; ms < 1000; ++ms) {
            if (done())
                return true;
            LARGE_INTEGER interval;
            interval.QuadPart = -10000; // 1 ms
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        }
        return done();
    }

private:
    static NTSTATUS NTAPI signal_done(PDEVICE_OBJECT, PIRP, PVOID context)
    {
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
};

} // namespace ioctl_test
