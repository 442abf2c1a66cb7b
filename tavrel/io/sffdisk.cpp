// The secure-digital device command (IOCTL_SFFDISK_DEVICE_COMMAND) of user tools: SEND_CSD
// (index 9) and SD_STATUS (index 13) of the SD card on LUN 0, asked through the SD relay
// commands of the core. The request is outside input: the reply area is checked against
// the output buffer before any command runs, only bytes the card sent are returned, and
// the returned length never covers bytes of the system buffer that the caller did not
// supply and the driver did not write.
#include "executors.h"

#include "frame/device_ext.h"
#include "frame/driver_globals.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"

namespace {

constexpr ULONG relay_buffer_tag = NT_TAG("DS12");

constexpr UCHAR SD_CMD_SEND_CSD = 9;
constexpr UCHAR SD_CMD_SD_STATUS = 13;
constexpr ULONG CSD_BYTES = 16;
constexpr ULONG SD_STATUS_BYTES = 64;

// The header ends with a pointer-sized field: a 32-bit caller's header is 4 bytes shorter,
// and its protocol arguments start there.
ULONG header_size(PIRP irp)
{
    if (IoIs32bitProcess(irp))
        return sizeof(SFFDISK_DEVICE_COMMAND_DATA) - sizeof(ULONG_PTR) + sizeof(ULONG);
    return sizeof(SFFDISK_DEVICE_COMMAND_DATA);
}

// One relay command into a zeroed non-paged buffer of `length` bytes (none for 0). The
// bytes the card sent go to `reply`; `*moved` is their number. FALSE when the command
// failed.
bool relay(fdx* fdx, const UCHAR* command, UCHAR cdb_length, ULONG length, UCHAR privileged, PUCHAR reply,
           PULONG moved)
{
    UCHAR cdb[16] = {};
    RtlCopyMemory(cdb, command, cdb_length);
    PUCHAR buffer = nullptr;
    PMDL mdl = nullptr;
    if (length != 0) {
        buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(tav_pool_type, length, relay_buffer_tag));
        if (buffer == nullptr) {
            TAV_TRACE(TAV_DBG_ERROR, "Allocate pool1 fail\n");
            return false;
        }
        RtlZeroMemory(buffer, length);
        mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, nullptr);
        if (mdl == nullptr) {
            TAV_TRACE(TAV_DBG_ERROR, "IoAllocateMdl fail \n");
            ExFreePoolWithTag(buffer, relay_buffer_tag);
            return false;
        }
        MmBuildMdlForNonPagedPool(mdl);
    }
    fdx->Xfer.pMdl = mdl;
    fdx->Xfer.CurrentDir = length != 0 ? TR_DIR_FROM_CARD : TR_DIR_NONE;
    fdx->Io.CurrentLun = 0;
    ULONG n = length;
    const NTSTATUS result =
        tav_pcie_scsiop(fdx, cdb, cdb_length, buffer, &n, fdx->Xfer.CurrentDir, privileged);
    fdx->Xfer.pMdl = nullptr;
    *moved = 0;
    if (result == STATUS_SUCCESS && length != 0) {
        *moved = n < length ? n : length;
        RtlCopyMemory(reply, buffer, *moved);
    }
    if (mdl != nullptr)
        IoFreeMdl(mdl);
    if (buffer != nullptr)
        ExFreePoolWithTag(buffer, relay_buffer_tag);
    return result == STATUS_SUCCESS;
}

// The relay's pass-through mode around one command: on (the reply carries the card's
// RCA in bytes 6-7, low byte first), and off again after it. The relay refuses its command
// opcodes while the mode is off, so SD_STATUS needs it on too; and the mode belongs to the
// caller that turned it on, so left on it would refuse another application's relay
// commands until this caller's handle closed.
bool relay_mode(fdx* fdx, UCHAR privileged, bool on, PUCHAR reply)
{
    const UCHAR mode[10] = {0xD0, UCHAR(on ? 1 : 0), 'S', 'D', ' ', 'C', 'a', 'r', 'd', 0x00};
    UCHAR ignored[18];
    ULONG moved = 0;
    return relay(fdx, mode, sizeof(mode), sizeof(ignored), privileged, reply != nullptr ? reply : ignored, &moved) &&
           moved >= 8;
}

// SEND_CSD: CMD9 with the card's RCA on the deselected card, then the 17-byte response
// whose first 16 bytes are the CSD, most significant byte last. Fills `out` with the CSD
// in order.
NTSTATUS send_csd(fdx* fdx, UCHAR privileged, PUCHAR out)
{
    UCHAR reply[18];
    ULONG moved = 0;
    if (!relay_mode(fdx, privileged, true, reply)) {
        TAV_TRACE(TAV_DBG_ERROR, "Pass through cmd fail\n");
        return STATUS_IO_DEVICE_ERROR;
    }
    TAV_TRACE(TAV_DBG_IOCTL, "Pass Through Command Enable OK\n");
    NTSTATUS status = STATUS_IO_DEVICE_ERROR;
    const UCHAR cmd9[12] = {0xD1, 0x02, SD_CMD_SEND_CSD, reply[7], reply[6], 0, 0, 0, 0, 0, 0x06, 0};
    static const UCHAR response[10] = {0xD4, 0, 0, 0, 0, 0, 0, 0, 0x11, 0};
    UCHAR rsp[17];
    if (!relay(fdx, cmd9, sizeof(cmd9), 0, privileged, nullptr, &moved)) {
        TAV_TRACE(TAV_DBG_ERROR, "D2 send 0x9 fail\n");
    } else if (!relay(fdx, response, sizeof(response), sizeof(rsp), privileged, rsp, &moved) || moved < CSD_BYTES) {
        TAV_TRACE(TAV_DBG_IOCTL, "D2 Send 0x9 OK\n");
        TAV_TRACE(TAV_DBG_ERROR, "Get Response fail\n");
    } else {
        TAV_TRACE(TAV_DBG_IOCTL, "Get Response OK \n");
        for (ULONG i = 0; i < CSD_BYTES; i++)
            out[i] = rsp[CSD_BYTES - 1 - i];
        status = STATUS_SUCCESS;
    }
    relay_mode(fdx, privileged, false, nullptr);
    return status;
}

// SD_STATUS: one read-data relay command (ACMD13, 64 bytes) in pass-through mode. `*moved`
// bytes arrive in `out`.
NTSTATUS sd_status(fdx* fdx, UCHAR privileged, PUCHAR out, PULONG moved)
{
    static const UCHAR acmd13[12] = {0xD2, 0x01, SD_CMD_SD_STATUS, 0, 0, 0, 0, 0, 0, 0x40, 0x04, 0};
    if (!relay_mode(fdx, privileged, true, nullptr)) {
        TAV_TRACE(TAV_DBG_ERROR, "Pass through cmd fail\n");
        return STATUS_IO_DEVICE_ERROR;
    }
    const bool ok = relay(fdx, acmd13, sizeof(acmd13), SD_STATUS_BYTES, privileged, out, moved);
    relay_mode(fdx, privileged, false, nullptr);
    if (!ok) {
        TAV_TRACE(TAV_DBG_ERROR, "Cmd 13 FAIL\n");
        return STATUS_IO_DEVICE_ERROR;
    }
    TAV_TRACE(TAV_DBG_IOCTL, "Cmd 13 OK\n");
    return STATUS_SUCCESS;
}

// Runs the command; on success *information is the length of the reply.
NTSTATUS execute(fdx* fdx, PIRP irp, PULONG information)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    const ULONG header = header_size(irp);
    auto* sb = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    if (in < header + 1) {
        TAV_TRACE(TAV_DBG_ERROR,
                  "-> tav_pcie_process_sffdisk_cmd,InputBufferLength < sizeof(PSFFDISK_DEVICE_COMMAND_DATA),return\n");
        return STATUS_INVALID_PARAMETER;
    }
    const NTSTATUS accessible = tav_check_fdo_accessible(fdx);
    if (!NT_SUCCESS(accessible)) {
        TAV_TRACE(TAV_DBG_ERROR, "-> tav_pcie_process_sffdisk_cmd,Device not accessable,return\n");
        return STATUS_IO_DEVICE_ERROR;
    }
    if (sb == nullptr) {
        TAV_TRACE(TAV_DBG_ERROR, "-> tav_pcie_process_sffdisk_cmd,lpSFFDiskDeviceCommand is NULL,return\n");
        return STATUS_INVALID_PARAMETER;
    }
    const auto* command = reinterpret_cast<const SFFDISK_DEVICE_COMMAND_DATA*>(sb);
    TAV_TRACE(TAV_DBG_IOCTL, "Command %d,ProtocolArgumentSize %d,DeviceDataBufferSize %d\n", command->Command,
              command->ProtocolArgumentSize, command->DeviceDataBufferSize);
    const UCHAR index = sb[header];
    ULONG size;
    if (index == SD_CMD_SEND_CSD)
        size = CSD_BYTES;
    else if (index == SD_CMD_SD_STATUS)
        size = SD_STATUS_BYTES;
    else
        return STATUS_NOT_SUPPORTED; // nothing else is asked of the card: not reported done
    if (command->DeviceDataBufferSize < size)
        size = command->DeviceDataBufferSize;
    // The device data go back to the caller: they must fit its output buffer.
    const ULONG at = header + command->ProtocolArgumentSize;
    if (at > out || size > out - at)
        return STATUS_INVALID_PARAMETER;

    UCHAR data[SD_STATUS_BYTES];
    ULONG moved = 0;
    NTSTATUS status;
    if (index == SD_CMD_SEND_CSD) {
        status = send_csd(fdx, tav_irp_privileged(irp), data);
        moved = CSD_BYTES;
    } else {
        status = sd_status(fdx, tav_irp_privileged(irp), data, &moved);
    }
    if (!NT_SUCCESS(status))
        return status;
    if (moved < size)
        size = moved;
    // What goes back is the caller's own input, then zeros up to the data, then the data.
    if (in < at + size)
        RtlZeroMemory(sb + in, at + size - in);
    RtlCopyMemory(sb + at, data, size);
    *information = at + size;
    return STATUS_SUCCESS;
}

} // namespace

void tav_pcie_process_sffdisk_cmd(fdx* fdx, PIRP irp)
{
    ULONG information = 0;
    const NTSTATUS status = execute(fdx, irp, &information);
    TAV_TRACE(TAV_DBG_IOCTL, "finished Irp with 0x%x\n", status);
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = NT_SUCCESS(status) ? information : 0;
    tav_set_current_irp(fdx, nullptr);
    tav_unlock_device(fdx);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}
