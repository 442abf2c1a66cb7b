// LBA and block count of the block commands that pass-through moves in pieces.
#pragma once

#include <nt/kernel.h>

constexpr ULONG TAV_BLOCK_SIZE = 512;
constexpr ULONG TAV_PIECE_BLOCKS = 2048; // one piece fills the 1 MiB bounce buffer

// TRUE for READ/WRITE(6), (10), (16) and the vendor block read and write (F0 10 1A/0A),
// with their LBA and block count. READ/WRITE(16) carry the full 32-bit count.
BOOLEAN tav_cdb_get_lba_count(const UCHAR* cdb, ULONGLONG* lba, ULONG* count);
// Rewrites the LBA and count of such a CDB in place (callers keep count within the form).
void tav_cdb_set_lba_count(UCHAR* cdb, ULONGLONG lba, ULONG count);
