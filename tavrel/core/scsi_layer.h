// The SCSI command layer of the core: the power gate, the dispatcher, sense data, the
// CDB decoder of the read/write paths, the transfer-buffer helpers and the handlers of
// the standard commands. Handlers answer 0 (success), 1 (failure, the LUN's sense
// record set) or 3 (failure, sense record untouched); scsi_pm answers -1 for a command
// it blocks in selective suspend.
#pragma once

#include <nt/kernel.h>

#include "scsi.h"

struct cr;
struct card;

constexpr int SCSI_OK = 0;
constexpr int SCSI_FAIL_SENSE = 1;
constexpr int SCSI_FAIL_NO_SENSE = 3;
constexpr int SCSI_BLOCKED = -1;

// Internal sense codes (set_sense_type).
enum sense_type : int {
    SENSE_NONE = 0,
    SENSE_MEDIUM_CHANGED = 1,
    SENSE_NO_MEDIUM = 2,
    SENSE_LBA_OUT_OF_RANGE = 3,
    SENSE_LUN_NOT_SUPPORTED = 4,
    SENSE_WRITE_PROTECTED = 5,
    SENSE_INVALID_FIELD = 6,
    SENSE_READ_ERROR = 7,
    SENSE_WRITE_ERROR = 8,
    SENSE_FORMAT_IN_PROGRESS = 9,
    SENSE_FORMAT_FAILED = 10,
    SENSE_KEY_NOT_ESTABLISHED = 11,
    SENSE_KEY_EXCHANGE_FAILED = 12,
    SENSE_INCOMPATIBLE_MEDIUM = 13,
    SENSE_WRITE_FAULT = 14,
    SENSE_OVERLAPPED = 15,
    SENSE_LOCKED = 16,
};

// Fixed-format sense data as sent to the host.
struct sense_data {
    UCHAR response_code; // 0x70
    UCHAR reserved1;
    UCHAR key;
    UCHAR information[4];
    UCHAR additional_length; // 10
    UCHAR reserved8[4];
    UCHAR asc;
    UCHAR ascq;
    UCHAR reserved14;
    UCHAR sks[3];
};
static_assert(sizeof(sense_data) == SCSI_SENSE_LEN, "sense data size");
static_assert(offsetof(sense_data, key) == 2 && offsetof(sense_data, additional_length) == 7 &&
                  offsetof(sense_data, asc) == 12 && offsetof(sense_data, sks) == 15,
              "sense data layout");

// --- sense (scsi_sense.cpp) ---
void set_sense_data(cr* cr, UCHAR lun, UCHAR response_code, UCHAR key, ULONG information, UCHAR asc, UCHAR ascq,
                    UCHAR sks_value, UCHAR field_value);
void set_sense_type(cr* cr, UCHAR lun, int type);
// The LUN's sense record, or NULL for a LUN beyond the records kept.
PUCHAR scsi_lun_sense(cr* cr, UCHAR lun);

// --- power gate and dispatcher (scsi_dispatch.cpp) ---
int scsi_cmd_needs_hardware(const srb* srb);
// READ/WRITE of 6, 10 or 16 bytes.
bool scsi_is_read_write(UCHAR op);
int scsi_pm(srb* srb, cr* cr);
int scsi_handler(srb* srb, cr* cr);

// --- CDB decoding and transfer buffers (scsi_xfer.cpp) ---
// LBA and block count of a read/write CDB; -1 for any other CDB. READ(6)/WRITE(6) with
// a count of 0 mean 256 blocks; a 16-byte CDB's count is the full 32-bit field.
int scsi_get_lba_and_len(const srb* srb, ULONGLONG* lba, ULONG* count);
ULONG scsi_stor_copy_xfer_buf(PUCHAR data, ULONG length, srb* srb, PULONG offset, BOOLEAN to_caller);
void scsi_stor_get_xfer_buf(PUCHAR buffer, ULONG length, srb* srb);
void scsi_stor_set_xfer_buf(const UCHAR* buffer, ULONG length, srb* srb);
// Sends a reply cut to `length` and to the request buffer; resid = bufflen - sent.
void scsi_send_reply(const UCHAR* reply, ULONG length, srb* srb);

// Big-endian CDB fields.
inline ULONG scsi_be16(const UCHAR* p) { return ULONG(p[0]) << 8 | p[1]; }
inline ULONG scsi_be32(const UCHAR* p) { return ULONG(p[0]) << 24 | ULONG(p[1]) << 16 | ULONG(p[2]) << 8 | p[3]; }
inline void scsi_put_be32(PUCHAR p, ULONG v)
{
    p[0] = UCHAR(v >> 24);
    p[1] = UCHAR(v >> 16);
    p[2] = UCHAR(v >> 8);
    p[3] = UCHAR(v);
}

// --- standard commands (scsi_inquiry.cpp, scsi_mode_sense.cpp, scsi_capacity.cpp,
// scsi_commands.cpp) ---
int inquiry(cr* cr, srb* srb);
int mode_sense(cr* cr, srb* srb);
ULONG mode_sense6_pages(card* card, UCHAR lun, PUCHAR buffer, ULONG size, UCHAR page);
ULONG mode_sense10_pages(card* card, UCHAR lun, PUCHAR buffer, ULONG size, UCHAR page);
int read_capacity(cr* cr, srb* srb);
int read_capacity16(cr* cr, srb* srb);
int read_format_capacity(cr* cr, srb* srb);
int request_sense(cr* cr, srb* srb);
int start_stop_unit(cr* cr, srb* srb);
int allow_medium_removal(cr* cr, srb* srb);
int verify(cr* cr, srb* srb);
int synchronize_cache(cr* cr, srb* srb);
int read_write(cr* cr, srb* srb);
