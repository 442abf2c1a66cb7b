// Fuzz target: SRBs through the child disk as the disk class driver sends them: the
// function, the flags and direction, the CDB (any opcode, the vendor ones included),
// the transfer length and data, the LUN, the sense buffer and the time-out.
//
// Input: up to four SRBs, each
//   u8 function: below 0xC0 EXECUTE_SCSI, else a u8 SRB function follows
//   u8 direction (2 bits: none, in, out, both), u32 more SRB flags (those a class driver sets)
//   u8 CDB length (at most 16), its bytes
//   u8 length kind (blocks of 512 in a u8, a u16, or a u32 below 2 MiB), the length
//   u8 LUN, u8 sense length, u8 time-out in seconds
//   data out: u16 n and n bytes, repeated to the transfer length
#include <cstdint>
#include <vector>

#include <nt/kernel.h>
#include <support/disk_class_stand_in.h>

#include "reader_host.h"

namespace {

constexpr ULONG kLargestTransfer = 2u << 20;
// The flags a class driver may set besides the direction (the rest are the port driver's).
constexpr ULONG kClassFlags = SRB_FLAGS_QUEUE_ACTION_ENABLE | SRB_FLAGS_DISABLE_DISCONNECT |
                              SRB_FLAGS_DISABLE_SYNCH_TRANSFER | SRB_FLAGS_BYPASS_FROZEN_QUEUE |
                              SRB_FLAGS_DISABLE_AUTOSENSE | SRB_FLAGS_NO_QUEUE_FREEZE | SRB_FLAGS_ADAPTER_CACHE_ENABLE;
constexpr ULONG kDirections[] = {SRB_FLAGS_NO_DATA_TRANSFER, SRB_FLAGS_DATA_IN, SRB_FLAGS_DATA_OUT,
                                 SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT};

ULONG read_transfer_length(fuzz::Input& in)
{
    switch (in.pick(3)) {
    case 0:
        return ULONG(in.u8()) * 512;
    case 1:
        return in.u16();
    default:
        return in.u32() % kLargestTransfer;
    }
}

void one_srb(fuzz::Reader& reader, fuzz::Input& in)
{
    const uint8_t kind = in.u8();
    const bool execute = kind < 0xC0;
    const UCHAR function = execute ? UCHAR(SRB_FUNCTION_EXECUTE_SCSI) : in.u8();
    const ULONG direction = kDirections[in.pick(4)];
    ntsim_test::SrbOptions options;
    options.flags = in.u32() & kClassFlags;
    const std::vector<UCHAR> cdb = in.bytes(in.u8() % 17);
    const ULONG length = read_transfer_length(in);
    options.lun = in.u8();
    options.sense_length = in.u8();
    options.timeout_s = in.u8();
    std::vector<UCHAR> data(length);
    const std::vector<uint8_t> pattern = in.sized(4096);
    for (size_t i = 0; !pattern.empty() && i < data.size(); i++)
        data[i] = pattern[i % pattern.size()];
    ntsim_test::StandInDisk* disk = reader.session.disk();
    if (disk == nullptr)
        return;
    ntsim_test::SrbResult result;
    reader.request("an SRB", [&] {
        result = execute ? disk->execute(cdb, direction, &data, length, options) : disk->function(function);
    });
    fuzz::note("SRB function %#x opcode %#x, %u bytes: SRB status %#x, SCSI status %#x, %u bytes moved",
               unsigned(function), cdb.empty() ? 0u : unsigned(cdb[0]), unsigned(length), unsigned(result.srb_status),
               unsigned(result.scsi_status), unsigned(result.transferred));
}

void one_input(fuzz::Reader& reader, fuzz::Input& in)
{
    for (int n = 0; n < 4 && !in.empty(); n++)
        one_srb(reader, in);
}

} // namespace

fuzz::Target fuzz::target() { return {.run_input = one_input}; }
