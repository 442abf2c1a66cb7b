// Whether a block command is one full-size request of the cache (one buffer long).
#include "cache.h"
#include "passthru_cdb.h"

namespace {

constexpr UCHAR OP_READ6 = 0x08, OP_WRITE6 = 0x0A;
constexpr UCHAR OP_READ10 = 0x28, OP_WRITE10 = 0x2A;
constexpr UCHAR OP_VENDOR = 0xF0, VENDOR_RW = 0x10, VENDOR_WRITE = 0x0A, VENDOR_READ = 0x1A;

// The vendor command shares one opcode for both directions, so bytes 1 and 2 must match too; byte
// 2 tells a read from a write.
bool is_max_len(const UCHAR* cdb, ULONG max_length, UCHAR op6, UCHAR op10, UCHAR vendor_sub)
{
    if (cdb == nullptr)
        return false;
    const bool form = cdb[0] == op6 || cdb[0] == op10 ||
                      (cdb[0] == OP_VENDOR && cdb[1] == VENDOR_RW && cdb[2] == vendor_sub);
    ULONGLONG lba = 0;
    ULONG count = 0;
    // The form is tested first, so only accepted commands are parsed. The count must match
    // exactly: with 512-byte blocks and a max_length of 65536, 128 passes but 127 does not.
    return form && tav_cdb_get_lba_count(cdb, &lba, &count) && count == max_length / TAV_BLOCK_SIZE;
}

} // namespace

BOOLEAN tav_cdb_is_max_len_read(const UCHAR* cdb, ULONG max_length)
{
    return is_max_len(cdb, max_length, OP_READ6, OP_READ10, VENDOR_READ);
}

BOOLEAN tav_cdb_is_max_len_write(const UCHAR* cdb, ULONG max_length)
{
    return is_max_len(cdb, max_length, OP_WRITE6, OP_WRITE10, VENDOR_WRITE);
}
