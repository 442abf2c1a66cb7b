// The I/O manager's record of every IRP: where it is in its life, which stack
// locations completed and whether each was marked pending, who allocated it, and
// what the caller that built it expects back. Freed IRPs stay in quarantine for a
// while so that a late completion or use is reported instead of touching freed memory.
#pragma once

#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "io_internal.h"

namespace ntsim::io {

enum class IrpState {
    Idle,      // allocated or handed back by completion, not in any driver
    InDriver,  // sent with IoCallDriver and not yet completed
    Completed, // completion ran to the top
    Freed,
};

// A stack location since the last IoCallDriver into it. A driver's dispatch
// routine must return STATUS_PENDING exactly when the location ends up marked
// pending; that is known once both the dispatch routine has returned and
// completion has passed the location, in either order.
struct IrpLevel {
    uint64_t call_seq = 0;   // IoCallDriver sequence that entered this location
    PDRIVER_OBJECT driver = nullptr;
    bool returned = false;   // the dispatch routine has returned
    bool returned_pending = false;
    bool completed = false;  // completion has passed this location
    bool marked_pending = false;
};

struct IrpRecord {
    IrpState state = IrpState::Idle;
    bool completed_once = false;       // completion has passed the last stack location
    bool heap = true;                  // memory is ours (IoAllocateIrp), not the driver's
    bool threaded = false;             // built for a waiting caller: the I/O manager finishes and frees it
    PDRIVER_OBJECT allocated_by = nullptr;
    std::vector<IrpLevel> levels;      // indexed by CurrentLocation (1..StackCount)
    // What the caller that built the request expects back.
    bool buffered_output = false;      // METHOD_BUFFERED or buffered I/O read: Information bytes are copied out
    ULONG output_length = 0;
    bool caller_32bit = false;
};

class IrpTable {
public:
    // nullptr when the IRP is unknown (never allocated here, or quarantine forgot it).
    IrpRecord* find(PIRP irp);
    IrpRecord& add(PIRP irp, bool heap, CCHAR stack_size);
    // Moves the IRP to quarantine; frees the memory of IRPs quarantine forgets.
    void retire(PIRP irp);
    // IRPs still alive that `driver` allocated, or that sit in one of its devices.
    std::vector<PIRP> held_by(PDRIVER_OBJECT driver);
    void clear();

    uint64_t next_call_seq() { return ++call_seq_; }

private:
    std::unordered_map<PIRP, IrpRecord> records_;
    std::deque<PIRP> quarantine_;
    uint64_t call_seq_ = 0;
};

IrpTable& irps();

// The record of an IRP a driver hands to `call`, or nullptr after reporting an IRP
// that was freed or never allocated. Table lock held.
IrpRecord* live_record(const char* call, PIRP irp);

} // namespace ntsim::io
