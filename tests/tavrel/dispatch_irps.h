// Requests made by hand for tests that call the queue routines and the CPRM gate
// directly: each IRP's current stack location is filled in as a dispatch routine would see
// it, and its completion is caught (status and information kept) instead of travelling
// to the top. Each SRB and system buffer lives as long as the set.
#pragma once

#include <memory>
#include <vector>

#include <nt/kernel.h>

namespace dispatch_test {

class Irps {
public:
    struct Made {
        PIRP irp;
        NTSTATUS status = STATUS_PENDING; // STATUS_PENDING until completed
        ULONG_PTR information = 0;
    };

    Irps() = default;
    Irps(const Irps&) = delete;
    Irps& operator=(const Irps&) = delete;
    ~Irps()
    {
        for (const auto& m : made_)
            IoFreeIrp(m->irp);
    }

    // A request of `major`; `file` becomes its stack location's file object.
    Made* make(UCHAR major, PFILE_OBJECT file = nullptr)
    {
        auto m = std::make_unique<Made>();
        m->irp = IoAllocateIrp(1, FALSE);
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(m->irp);
        stack->MajorFunction = major;
        stack->FileObject = file;
        IoSetCompletionRoutine(m->irp, caught, m.get(), TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(m->irp);
        made_.push_back(std::move(m));
        return made_.back().get();
    }

    // An SRB request: READ(10) or WRITE(10) (or any opcode) of `count` blocks at `lba`, with
    // the SRB's data-direction flags and data length.
    Made* srb(UCHAR opcode, ULONG lba, USHORT count, ULONG flags, ULONG data_length = 0)
    {
        auto s = std::make_unique<SCSI_REQUEST_BLOCK>();
        *s = {};
        s->Length = sizeof(SCSI_REQUEST_BLOCK);
        s->CdbLength = 10;
        s->Cdb[0] = opcode;
        s->Cdb[2] = UCHAR(lba >> 24);
        s->Cdb[3] = UCHAR(lba >> 16);
        s->Cdb[4] = UCHAR(lba >> 8);
        s->Cdb[5] = UCHAR(lba);
        s->Cdb[7] = UCHAR(count >> 8);
        s->Cdb[8] = UCHAR(count);
        s->SrbFlags = flags;
        s->DataTransferLength = data_length;
        Made* m = make(IRP_MJ_INTERNAL_DEVICE_CONTROL);
        IoGetCurrentIrpStackLocation(m->irp)->Parameters.Scsi.Srb = s.get();
        srbs_.push_back(std::move(s));
        return m;
    }

    // A device-control request of `code` whose system buffer holds `input`.
    Made* device_control(ULONG code, const void* input, ULONG length)
    {
        buffers_.emplace_back(static_cast<const UCHAR*>(input), static_cast<const UCHAR*>(input) + length);
        Made* m = make(IRP_MJ_DEVICE_CONTROL);
        m->irp->AssociatedIrp.SystemBuffer = length != 0 ? buffers_.back().data() : nullptr;
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(m->irp);
        stack->Parameters.DeviceIoControl.IoControlCode = code;
        stack->Parameters.DeviceIoControl.InputBufferLength = length;
        return m;
    }

private:
    static NTSTATUS NTAPI caught(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        auto* m = static_cast<Made*>(context);
        m->status = irp->IoStatus.Status;
        m->information = irp->IoStatus.Information;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    std::vector<std::unique_ptr<Made>> made_;
    std::vector<std::unique_ptr<SCSI_REQUEST_BLOCK>> srbs_;
    std::vector<std::vector<UCHAR>> buffers_;
};

} // namespace dispatch_test
