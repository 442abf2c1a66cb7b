// Positions of the LBA and block count in the block commands' CDBs.
#include "passthru_cdb.h"

namespace {

// Recognises block commands by their leading CDB bytes and converts between plain integers and the
// big-endian LBA and count fields. form_of alone picks the layout for both directions, so the
// getter and the setter must use the same offsets for each form. For any other CDB the getter
// returns FALSE with its outputs unwritten, and the setter changes nothing.
enum class cdb_form { none, rw6, rw10, rw16, vendor };

cdb_form form_of(const UCHAR* cdb)
{
    switch (cdb[0]) {
    case 0x08:
    case 0x0A:
        return cdb_form::rw6;
    case 0x28:
    case 0x2A:
        return cdb_form::rw10;
    case 0x88:
    case 0x8A:
        return cdb_form::rw16;
    case 0xF0:
        // The opcode alone does not settle this form: bytes 1 and 2 must match too.
        return cdb[1] == 0x10 && (cdb[2] == 0x0A || cdb[2] == 0x1A) ? cdb_form::vendor : cdb_form::none;
    default:
        return cdb_form::none;
    }
}

ULONGLONG get_be(const UCHAR* p, int n)
{
    ULONGLONG v = 0;
    for (int i = 0; i < n; i++)
        v = v << 8 | p[i];
    return v;
}

// Fills from the last byte backwards, so bits of v beyond n bytes are dropped: 0x12345 in two
// bytes is stored as 23 45.
void put_be(UCHAR* p, int n, ULONGLONG v)
{
    for (int i = n - 1; i >= 0; i--, v >>= 8)
        p[i] = UCHAR(v);
}

} // namespace

BOOLEAN tav_cdb_get_lba_count(const UCHAR* cdb, ULONGLONG* lba, ULONG* count)
{
    switch (form_of(cdb)) {
    case cdb_form::rw6:
        *lba = ULONGLONG(cdb[1] & 0x1F) << 16 | get_be(cdb + 2, 2);
        *count = cdb[4];
        return TRUE;
    case cdb_form::rw10:
        *lba = get_be(cdb + 2, 4);
        *count = ULONG(get_be(cdb + 7, 2));
        return TRUE;
    case cdb_form::rw16:
        *lba = get_be(cdb + 2, 8);
        *count = ULONG(get_be(cdb + 10, 4));
        return TRUE;
    case cdb_form::vendor:
        *lba = get_be(cdb + 4, 4);
        *count = ULONG(get_be(cdb + 9, 2));
        return TRUE;
    default:
        return FALSE;
    }
}

void tav_cdb_set_lba_count(UCHAR* cdb, ULONGLONG lba, ULONG count)
{
    switch (form_of(cdb)) {
    case cdb_form::rw6:
        // The upper three bits of byte 1 are not part of the LBA and are kept.
        cdb[1] = UCHAR((cdb[1] & 0xE0) | ((lba >> 16) & 0x1F));
        put_be(cdb + 2, 2, lba);
        cdb[4] = UCHAR(count);
        break;
    case cdb_form::rw10:
        put_be(cdb + 2, 4, lba);
        put_be(cdb + 7, 2, count);
        break;
    case cdb_form::rw16:
        put_be(cdb + 2, 8, lba);
        put_be(cdb + 10, 4, count);
        break;
    case cdb_form::vendor:
        put_be(cdb + 4, 4, lba);
        put_be(cdb + 9, 2, count);
        break;
    default:
        break;
    }
}
