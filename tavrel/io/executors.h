// The executors of queued requests and the seam into the core. Each executor runs in the
// io thread with the I/O token, completes its request, clears CurrentIrp and gives the
// token back first. `tav_pcie_scsiop` runs one CDB through the core's power gate and
// dispatcher; its caller holds the token and has set pMdl, CurrentDir and CurrentLun.
#pragma once

#include <nt/kernel.h>

struct fdx;

// Results of tav_pcie_scsiop besides STATUS_SUCCESS and STATUS_IO_DEVICE_ERROR.
constexpr NTSTATUS TAV_SCSIOP_HELD = 1; // the power gate held the command back

// Requests of a caller that may run the vendor commands reaching raw chip registers,
// PHY, configuration space or card registers.
constexpr UCHAR TAV_CALLER_UNPRIVILEGED = 0;
constexpr UCHAR TAV_CALLER_PRIVILEGED = 1;

// A command-queue task that a READ(10)/WRITE(10) runs as (CMD46/CMD47 of its id); none:
// the core's SCSI dispatcher runs the CDB.
struct tav_cq_task_run {
    UCHAR task_id;
};
NTSTATUS tav_pcie_scsiop(fdx* fdx, PUCHAR cdb, UCHAR cdb_length, PVOID buffer, PULONG length, UCHAR direction,
                         UCHAR privileged, const tav_cq_task_run* task = nullptr);
// Runs an SRB request (its data range, the command, the result into the SRB and the
// request's status and Information) without completing it or giving the token back.
NTSTATUS tav_srb_irp_run(fdx* fdx, PIRP irp, const tav_cq_task_run* task);
// A failed SRB with the sense record of its LUN as autosense, unless its caller takes none:
// SRB_STATUS_ERROR_WITH_SENSE and CHECK CONDITION. FALSE when no sense went back.
bool tav_srb_autosense(fdx* fdx, PSCSI_REQUEST_BLOCK srb);
// Fails an SRB request without running it: `sense` (a core sense type) into its LUN's
// sense record, then as a failed command (autosense, or SRB_STATUS_ERROR). Does not
// complete it.
void tav_srb_irp_fail(fdx* fdx, PIRP irp, int sense);
BOOLEAN tav_pcie_check_4k_align_enable(fdx* fdx, const UCHAR* cdb, ULONG length);

// A read or write of 512-byte sectors that the driver makes for itself (the drive-letter
// lookup reads a card's GPT header with it). The caller holds the I/O token and has
// installed an MDL of `buffer` in pMdl; `cmd` is a block command whose first byte the
// caller sets (READ(10) 0x28, for instance): the LBA and count are written into it.
struct tav_internal_rw_req {
    ULONG lba;
    ULONG sec;
    UCHAR cmd[16];
    PVOID buffer;
    UCHAR direction; // TR_DIR_FROM_CARD or TR_DIR_TO_CARD
    UCHAR lun;       // the LUN whose card is read or written
};
// The result of tav_pcie_scsiop, or STATUS_INVALID_PARAMETER for a request whose length
// does not fit its CDB or the installed MDL.
NTSTATUS tav_process_internal_rw_req(fdx* fdx, tav_internal_rw_req* req);

void tav_pcie_process_internal_dev_ctl_irp(fdx* fdx, PIRP irp);
// Data length, mapped buffer and MDL of an SRB request; a partial MDL (the caller frees it)
// when the SRB's buffer starts inside the request's. An SRB that announces data without
// an MDL, or whose range leaves the MDL, is refused.
NTSTATUS tav_pcie_process_internal_dev_ctl_pre(PIRP irp, PSCSI_REQUEST_BLOCK srb, PULONG length, PVOID* buffer,
                                              PMDL* mdl);
void tav_process_rw_irp_pcie(fdx* fdx, PIRP irp);
void tav_pcie_process_scsi_passthrough_irp(fdx* fdx, PIRP irp);
void tav_pcie_process_scsi_passthrough_direct_irp(fdx* fdx, PIRP irp);
void tav_pcie_process_sffdisk_cmd(fdx* fdx, PIRP irp);

// The system address of a request's MDL: its mapping, or a new one (NULL when none).
PVOID tav_mdl_system_address(PMDL mdl);
// The caller's rights, noted by the dispatch routine in the caller's context (the io
// thread runs in the system process, where every check passes): kernel-mode requests and
// callers with administrator rights may run the vendor commands that reach the chip.
void tav_note_caller_rights(PIRP irp);
UCHAR tav_irp_privileged(PIRP irp);
