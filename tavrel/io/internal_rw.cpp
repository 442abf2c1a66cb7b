// Sector reads and writes of the driver itself, run in the caller's thread through the same
// seam as the requests of the io thread.
#include "executors.h"
#include "passthru_cdb.h"

#include <limits>

#include "frame/device_ext.h"
#include "frame/trace.h"

NTSTATUS tav_process_internal_rw_req(fdx* fdx, tav_internal_rw_req* req)
{
    TAV_TRACE(TAV_DBG_INFO, "req->cmd[0]=%#x \n", req->cmd[0]);
    TAV_TRACE(TAV_DBG_INFO, "req->lba=%#x \n", req->lba);
    TAV_TRACE(TAV_DBG_INFO, "req->sec=%#x \n", req->sec);
    tr_pcie_xfer* x = &fdx->Xfer;
    // The length must be what the command moves and lie inside the caller's MDL: the
    // transfer maps exactly that much of it.
    ULONGLONG lba;
    ULONG count;
    tav_cdb_set_lba_count(req->cmd, req->lba, req->sec);
    if (req->sec > std::numeric_limits<ULONG>::max() / TAV_BLOCK_SIZE || !tav_cdb_get_lba_count(req->cmd, &lba, &count) || lba != req->lba ||
        count != req->sec || x->pMdl == nullptr || MmGetMdlByteCount(x->pMdl) < req->sec * TAV_BLOCK_SIZE) {
        TAV_TRACE(TAV_DBG_ERROR, "internal request of %u sectors at %#x refused\n", req->sec, req->lba);
        return STATUS_INVALID_PARAMETER;
    }
    ULONG length = req->sec * TAV_BLOCK_SIZE;
    x->CurrentDir = req->direction;
    fdx->Io.CurrentLun = req->lun;
    const NTSTATUS result =
        tav_pcie_scsiop(fdx, req->cmd, sizeof(req->cmd), req->buffer, &length, req->direction, TAV_CALLER_PRIVILEGED);
    TAV_TRACE(TAV_DBG_CACHE, "tav_process_internal_rw_req Transfer end, status=%#x \n", result);
    return result;
}
