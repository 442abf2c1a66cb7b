// The SCSI commands of a Memory Stick with the formatter setting: the vendor
// format command 0xFA, REPORT KEY / SEND KEY (MagicGate), the formatter
// report of REQUEST SENSE and the Memory Stick mode page. They run in the
// passive-level work item and hold the card mutex around their card work.
#pragma once

#include <nt/kernel.h>

#include "../frame/pdx.h"

constexpr UCHAR SCSIOP_MS_FORMAT = 0xFA;
constexpr UCHAR SCSIOP_MG_SEND_KEY = 0xA3, SCSIOP_MG_REPORT_KEY = 0xA4;
// MODE SENSE page codes the Memory Stick mode page answers.
constexpr UCHAR MODE_PAGE_ALL = 0x3F, MODE_PAGE_MS = 0x20;

// The card in media_card is a Memory Stick and its formatter setting is on.
bool scsi_ms_formatter(fdo_pdx* pdx);
// The ASPM bracket of the commands the dispatcher answers: off (0) marks the
// request running and stops the dynamic-ASPM timer; for a Memory Stick with
// the formatter setting and dynamic ASPM it switches ASPM off or on (1).
void Scsi_AspmCtrl(fdo_pdx* pdx, UCHAR on);
// A pending re-initialisation after a format runs; then, while a format runs,
// any command but INQUIRY and REQUEST SENSE is refused: 0 or an error word.
LONG Scsi_MsBeforeCommand(fdo_pdx* pdx, PSCSI_REQUEST_BLOCK Srb);
LONG Scsi_MsSpecificFormatCmd(fdo_pdx* pdx, PSCSI_REQUEST_BLOCK Srb);
LONG Scsi_MsMagicGate(fdo_pdx* pdx, PSCSI_REQUEST_BLOCK Srb);
// REQUEST SENSE during a format: one more step, then its report (18 bytes into sense).
// When the disk's medium is no longer the stick (taken out, or an SD card
// published over it) the format cannot go on and is reported failed, without
// a step (the command may run at DISPATCH_LEVEL then).
void Scsi_RequestSenseMsFormatterReport(fdo_pdx* pdx, UCHAR sense[18]);
// MODE SENSE of MODE_PAGE_ALL or MODE_PAGE_MS: the mode data in the record's buffer, or an error word.
LONG Scsi_MsModeSense(fdo_pdx* pdx, PSCSI_REQUEST_BLOCK Srb, bool ten);
