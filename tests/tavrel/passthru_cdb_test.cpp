// LBA and block count of the block commands that pass-through cuts into pieces: read from
// and written back to each CDB form, other commands left alone.
#include <gtest/gtest.h>

#include "tavrel/io/passthru_cdb.h"

namespace {

// Bytes a case leaves out of its initialiser are zero; lba and count are the values expected from
// decoding cdb.
struct CdbCase {
    const char* name;
    UCHAR cdb[16];
    ULONGLONG lba;
    ULONG count;
};

// Fields are big-endian: 0x13, 0x88 in READ(10) is 5000. A READ(6) count of 0 is expected back as
// 0, although SCSI takes it to mean 256 blocks. The trailing 3 of READ(16) lies outside its count.
const CdbCase kCases[] = {
    {"READ(6)", {0x08, 0x1F, 0xAB, 0xCD, 0x00}, 0x1FABCD, 0},
    {"WRITE(6)", {0x0A, 0x01, 0x02, 0x03, 0x80}, 0x010203, 0x80},
    {"READ(10)", {0x28, 0, 0x12, 0x34, 0x56, 0x78, 0, 0x13, 0x88}, 0x12345678, 5000},
    {"WRITE(10)", {0x2A, 0, 0, 0, 0, 1, 0, 0x08, 0x00}, 1, 2048},
    {"READ(16)", {0x88, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 0, 0, 3}, 0x100000002ull, 0x10000},
    {"vendor read", {0xF0, 0x10, 0x1A, 0, 0, 0, 0x10, 0, 0, 0x01, 0x00}, 0x1000, 256},
    {"vendor write", {0xF0, 0x10, 0x0A, 0, 0, 0, 0, 7, 0, 0, 9}, 7, 9},
};

TEST(PassthruCdb, ReadsLbaAndCountOfEachForm)
{
    for (const auto& c : kCases) {
        ULONGLONG lba = 0;
        ULONG count = 0;
        ASSERT_TRUE(tav_cdb_get_lba_count(c.cdb, &lba, &count)) << c.name;
        EXPECT_EQ(lba, c.lba) << c.name;
        EXPECT_EQ(count, c.count) << c.name;
    }
}

TEST(PassthruCdb, RewritesOnlyLbaAndCount)
{
    for (const auto& c : kCases) {
        UCHAR cdb[16];
        memcpy(cdb, c.cdb, sizeof(cdb));
        // The 6-byte forms hold only a 21-bit LBA, which 0x01020304 would overflow, so they get a
        // smaller one.
        const ULONGLONG lba = c.cdb[0] == 0x08 || c.cdb[0] == 0x0A ? 0x0A0B0C : 0x01020304;
        tav_cdb_set_lba_count(cdb, lba, 0x55);
        ULONGLONG got_lba = 0;
        ULONG got_count = 0;
        ASSERT_TRUE(tav_cdb_get_lba_count(cdb, &got_lba, &got_count)) << c.name;
        EXPECT_EQ(got_lba, lba) << c.name;
        EXPECT_EQ(got_count, 0x55u) << c.name;
        EXPECT_EQ(cdb[0], c.cdb[0]) << c.name;
    }
    // Byte 1 shares the LUN (top three bits) with LBA bits 20:16: 0xE0 | 0x1F gives 0xFF.
    UCHAR rw6[6] = {0x08, 0xE0, 0, 0, 0, 0};
    tav_cdb_set_lba_count(rw6, 0x1FFFFF, 1);
    EXPECT_EQ(rw6[1], 0xFF) << "the LUN bits of READ(6) stay";
}

TEST(PassthruCdb, OtherCommandsAreNotBlockCommands)
{
    // 0xF0 alone does not make a block command: 0xF0, 0x10, 0x0B differs from the vendor write
    // only in its third byte.
    const UCHAR others[][16] = {{0x12}, {0x00}, {0xF0, 0x10, 0x0B}, {0xF0, 0x09}, {0x25}};
    for (const auto& cdb : others) {
        ULONGLONG lba = 0;
        ULONG count = 0;
        EXPECT_FALSE(tav_cdb_get_lba_count(cdb, &lba, &count)) << int(cdb[0]);
    }
}

} // namespace
