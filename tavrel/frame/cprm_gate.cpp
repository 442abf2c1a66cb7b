// The CPRM erase gate of the io thread. Between the erase start (CMD32 through the SD
// command relay) and the erase itself (CMD38) nothing may move data on the card, or the
// erase would lose its range: such requests wait in IoQueue until the sequence ends.
#include "../io/passthru_header.h"
#include "dispatch.h"

namespace {

constexpr UCHAR SD_EXECUTE_NO_DATA = 0xD1;
constexpr UCHAR SD_CMD_ERASE_START = 0x20; // CMD32
constexpr UCHAR SD_CMD_ERASE = 0x26;       // CMD38

} // namespace

NTSTATUS tav_check_cprm_erase_complete(fdx* fdx, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
        return fdx->CprmEraseFlag ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    case IRP_MJ_DEVICE_CONTROL: {
        const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
        spt_header header;
        if ((code != IOCTL_SCSI_PASS_THROUGH && code != IOCTL_SCSI_PASS_THROUGH_DIRECT) ||
            !tav_read_spt_header(irp, code == IOCTL_SCSI_PASS_THROUGH_DIRECT, &header)) {
            return STATUS_SUCCESS;
        }
        if (header.cdb[0] == SD_EXECUTE_NO_DATA && header.cdb[2] == SD_CMD_ERASE_START) {
            fdx->CprmEraseFlag = 1;
            return STATUS_SUCCESS;
        }
        if (header.cdb[0] == SD_EXECUTE_NO_DATA && header.cdb[2] == SD_CMD_ERASE) {
            fdx->CprmEraseFlag = 0;
            return STATUS_SUCCESS;
        }
        return fdx->CprmEraseFlag && header.data_length != 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    }
    case IRP_MJ_INTERNAL_DEVICE_CONTROL: {
        PSCSI_REQUEST_BLOCK srb = stack->Parameters.Scsi.Srb;
        return fdx->CprmEraseFlag && srb != NULL && srb->DataTransferLength != 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    }
    default:
        return STATUS_SUCCESS;
    }
}
