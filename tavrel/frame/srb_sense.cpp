// Failing an SRB with check condition and fixed-format sense data, as a port driver does.
#include "kernel_helpers.h"

namespace {

// Fails an SRB with check condition and, where autosense is allowed and a buffer was given, copies
// fixed-format sense data into it, cut to the buffer's length.
constexpr UCHAR kSenseLength = 18;
// Counts the bytes that follow byte 7: 18 - 8 = 10.
constexpr UCHAR kSenseAdditionalLength = kSenseLength - 8;

} // namespace

void tav_srb_check_condition(PSCSI_REQUEST_BLOCK srb, UCHAR response_code, UCHAR key, UCHAR asc)
{
    srb->SrbStatus = SRB_STATUS_ERROR;
    srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
    srb->DataTransferLength = 0;
    if ((srb->SrbFlags & SRB_FLAGS_DISABLE_AUTOSENSE) != 0 || srb->SenseInfoBuffer == NULL ||
        srb->SenseInfoBufferLength == 0) {
        return;
    }
    UCHAR sense[kSenseLength] = {};
    sense[0] = response_code;
    sense[2] = key;
    sense[7] = kSenseAdditionalLength;
    sense[12] = asc;
    const UCHAR n = srb->SenseInfoBufferLength < kSenseLength ? srb->SenseInfoBufferLength : kSenseLength;
    RtlCopyMemory(srb->SenseInfoBuffer, sense, n);
    srb->SenseInfoBufferLength = n;
    // The OR keeps SRB_STATUS_ERROR and adds that the buffer now holds sense data.
    srb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
}
