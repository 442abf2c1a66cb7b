// The CPRM erase gate the io thread asks before it runs a request: the SD erase start
// (CMD32 through the no-data SD command) opens an erase sequence, the erase (CMD38) closes
// it, and while it is open no request that moves data may run.
#include <gtest/gtest.h>

#include <memory>

#include <support/sim_test.h>

#include "dispatch_irps.h"
#include "tavrel/frame/dispatch.h"

namespace {

using dispatch_test::Irps;

// Runs a table of requests through the gate, one at a time. Each row is turned into an IRP by
// Irps, the erase flag in a bare extension is set to the row's starting value, and
// tav_check_cprm_erase_complete is called directly, with no io thread or queue involved. Both the
// returned status and the flag left behind are compared. All rows share one extension and one Irps
// set, which frees the IRPs when the test body ends.
constexpr UCHAR kSdNoData = 0xD1;
// The SD command number as it stands in CDB byte 2: 0x20 is 32, and 0x26 below is 38.
constexpr UCHAR kCmd32 = 0x20;
constexpr UCHAR kCmd38 = 0x26;

// Builds a header with no data behind it: DataBufferOffset points just past the end, so a length
// of 512 is only announced.
SCSI_PASS_THROUGH header(UCHAR op, UCHAR byte2, ULONG data_length)
{
    SCSI_PASS_THROUGH h = {};
    h.Length = sizeof(h);
    h.CdbLength = 10;
    h.Cdb[0] = op;
    h.Cdb[2] = byte2;
    h.DataTransferLength = data_length;
    h.DataBufferOffset = sizeof(h);
    return h;
}

enum class Kind { read, write, pass_through, pass_through_direct, short_pass_through, srb, sffdisk, cleanup };

struct GateCase {
    // Names the row in failure output through SCOPED_TRACE.
    const char* what;
    Kind kind;
    // Used by the pass-through and SRB kinds only; an SRB row takes op but not byte2.
    UCHAR op, byte2;
    ULONG data_length;
    // Differs from flag_after only in the CMD32 and CMD38 rows; a refused request must leave the
    // flag at 1.
    UCHAR flag_before;
    NTSTATUS result;
    UCHAR flag_after;
};

const GateCase kGateCases[] = {
    {"a read runs while no erase is open", Kind::read, 0, 0, 512, 0, STATUS_SUCCESS, 0},
    {"a read waits while one is", Kind::read, 0, 0, 512, 1, STATUS_UNSUCCESSFUL, 1},
    {"so does a write", Kind::write, 0, 0, 512, 1, STATUS_UNSUCCESSFUL, 1},
    {"CMD32 opens the erase", Kind::pass_through, kSdNoData, kCmd32, 0, 0, STATUS_SUCCESS, 1},
    {"CMD32 through direct pass-through too", Kind::pass_through_direct, kSdNoData, kCmd32, 0, 0, STATUS_SUCCESS, 1},
    {"CMD38 closes it", Kind::pass_through, kSdNoData, kCmd38, 0, 1, STATUS_SUCCESS, 0},
    {"a pass-through with data waits", Kind::pass_through, 0x28, 0, 512, 1, STATUS_UNSUCCESSFUL, 1},
    {"a direct one too", Kind::pass_through_direct, 0x2A, 0, 512, 1, STATUS_UNSUCCESSFUL, 1},
    {"a pass-through without data runs", Kind::pass_through, 0x00, 0, 0, 1, STATUS_SUCCESS, 1},
    {"a request without a whole header runs", Kind::short_pass_through, 0x28, 0, 512, 1, STATUS_SUCCESS, 1},
    {"an SRB with data waits", Kind::srb, 0x28, 0, 512, 1, STATUS_UNSUCCESSFUL, 1},
    {"TEST UNIT READY runs", Kind::srb, 0x00, 0, 0, 1, STATUS_SUCCESS, 1},
    {"other device control runs", Kind::sffdisk, 0, 0, 0, 1, STATUS_SUCCESS, 1},
    {"as does anything else", Kind::cleanup, 0, 0, 0, 1, STATUS_SUCCESS, 1},
};

class DispatchCprmGate : public ntsim_test::SimTest {};

TEST_F(DispatchCprmGate, OpenEraseHoldsBackDataMovingRequests)
{
    run([] {
        auto f = std::make_unique<fdx>();
        Irps irps;
        for (const GateCase& c : kGateCases) {
            SCOPED_TRACE(c.what);
            // Irps copies the header into its own buffer, so this local may end with the row while
            // the IRP lives on.
            const SCSI_PASS_THROUGH h = header(c.op, c.byte2, c.data_length);
            PIRP irp = nullptr;
            switch (c.kind) {
            case Kind::read:
                irp = irps.make(IRP_MJ_READ)->irp;
                break;
            case Kind::write:
                irp = irps.make(IRP_MJ_WRITE)->irp;
                break;
            case Kind::pass_through:
                irp = irps.device_control(IOCTL_SCSI_PASS_THROUGH, &h, sizeof(h))->irp;
                break;
            case Kind::pass_through_direct:
                irp = irps.device_control(IOCTL_SCSI_PASS_THROUGH_DIRECT, &h, sizeof(h))->irp;
                break;
            case Kind::short_pass_through:
                // One byte short of a header. The same opcode and 512-byte length are held back
                // when the header is whole.
                irp = irps.device_control(IOCTL_SCSI_PASS_THROUGH, &h, sizeof(h) - 1)->irp;
                break;
            case Kind::srb:
                // The row's length also picks the direction flag: 512 gives DATA_IN, 0 gives
                // NO_DATA_TRANSFER. The block count in the CDB stays 1 either way.
                irp = irps.srb(c.op, 0, 1, c.data_length ? SRB_FLAGS_DATA_IN : SRB_FLAGS_NO_DATA_TRANSFER,
                               c.data_length)
                          ->irp;
                break;
            case Kind::sffdisk:
                irp = irps.device_control(IOCTL_SFFDISK_DEVICE_COMMAND, &h, sizeof(h))->irp;
                break;
            case Kind::cleanup:
                irp = irps.make(IRP_MJ_CLEANUP)->irp;
                break;
            }
            // Set afresh for each row, so no result depends on the row before it.
            f->CprmEraseFlag = c.flag_before;
            EXPECT_EQ(tav_check_cprm_erase_complete(f.get(), irp), c.result);
            EXPECT_EQ(f->CprmEraseFlag, c.flag_after);
        }
    });
}

} // namespace
