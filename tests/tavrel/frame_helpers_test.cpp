// Name tables for traces and the instance-number pool: pure logic.
#include <gtest/gtest.h>

#include <string>

#include "tavrel/frame/instance_numbers.h"
#include "tavrel/frame/kernel_helpers.h"

namespace {

// The table mixes named opcodes with gaps, and the gaps differ: 0x06 gets a name built from its
// number, 0x60 an empty string. Wrapping the result in std::string compares text instead of
// addresses, so the lookup must return a real string for unnamed opcodes too.
TEST(TavrelNames, ScsiOpcodeNames)
{
    struct Case {
        UCHAR opcode;
        const char* name;
    };
    const Case cases[] = {
        {0x00, "SCSIOP_TEST_UNIT_READY"}, {0x06, "SCSIOP_UNKNOWN_06"}, {0x28, "SCSIOP_READ"},
        {0x5F, "SCSIOP_PERSISTENT_RESERVE_OUT"}, {0x60, ""}, {0x88, "SCSIOP_READ16"},
        {0xA2, ""}, {0xD0, "SD_PASS_THRU_MODE"}, {0xD5, "SD_HW_RST"}, {0xD6, ""},
        {0xE7, "SCSIOP_INIT_ELEMENT_RANGE"}, {0xF0, "SCSIOP_VENDOR_CMD"}, {0xFA, "SCSIOP_MS_SP_CMND"}, {0xFF, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::string(tav_scsi_opcode_name(c.opcode)), c.name) << "opcode " << int(c.opcode);
    }
}

TEST(TavrelNames, IrqlAndDeviceStateNames)
{
    EXPECT_STREQ(tav_irql_name(PASSIVE_LEVEL), "PASSIVE_LEVEL");
    EXPECT_STREQ(tav_irql_name(DISPATCH_LEVEL), "DISPATCH_LEVEL");
    // HIGH_LEVEL is a valid IRQL, yet it takes the fallback text.
    EXPECT_STREQ(tav_irql_name(HIGH_LEVEL), "Unknown");
    EXPECT_STREQ(tav_device_state_name(Working), "Working");
    EXPECT_STREQ(tav_device_state_name(SSResume), "SSResume");
    // 9 and -1 lie on either side of the named states, so an index check needs both bounds.
    EXPECT_STREQ(tav_device_state_name(9), "UNKNOW DeviceState");
    EXPECT_STREQ(tav_device_state_name(-1), "UNKNOW DeviceState");
}

TEST(TavrelBits, CountAndWrapAround)
{
    volatile LONG word = 0;
    tav_set_bit(33, &word); // bit 1: n is taken modulo 32
    tav_set_bit(31, &word);
    // Bit 31 is the sign bit of a LONG, hence the cast: 0x80000000 + 0x2 = 0x80000002.
    EXPECT_EQ(static_cast<ULONG>(word), 0x80000002u);
    EXPECT_TRUE(tav_test_bit(1, &word));
    EXPECT_FALSE(tav_test_bit(2, &word));
    tav_clear_bit(31, &word);
    EXPECT_EQ(word, 2);
}

TEST(TavrelStrings, WcsEqualN)
{
    EXPECT_TRUE(tav_wcs_equal_n(NT_TEXT("abc"), NT_TEXT("abd"), 2));
    EXPECT_FALSE(tav_wcs_equal_n(NT_TEXT("abc"), NT_TEXT("abd"), 3));
    EXPECT_TRUE(tav_wcs_equal_n(NT_TEXT("ab"), NT_TEXT("ab"), 10)); // stops at the common end
    EXPECT_FALSE(tav_wcs_equal_n(NT_TEXT("ab"), NT_TEXT("abc"), 10));
    // A count of zero or less compares nothing, so different strings count as equal.
    EXPECT_TRUE(tav_wcs_equal_n(NT_TEXT("x"), NT_TEXT("y"), 0));
    EXPECT_TRUE(tav_wcs_equal_n(NT_TEXT("x"), NT_TEXT("y"), -1));
}

TEST(TavrelInstanceNumbers, LowestFreeAndExhaustion)
{
    // The pool is shared state, so it is emptied first; the loop then relies on numbers starting
    // at 0.
    tav_init_inst_no_pool();
    for (UCHAR n = 0; n < 32; ++n) {
        EXPECT_EQ(tav_get_next_inst_no(), n);
    }
    EXPECT_EQ(tav_get_next_inst_no(), TAV_INST_NO_EXHAUSTED); // the 33rd reader
    tav_release_inst_no(TAV_INST_NO_EXHAUSTED);                // ignored
    EXPECT_EQ(tav_get_next_inst_no(), TAV_INST_NO_EXHAUSTED);
    // 5 is released before 3, yet 3 is handed out first: the lowest free number wins, not the one
    // free the longest.
    tav_release_inst_no(5);
    tav_release_inst_no(3);
    EXPECT_EQ(tav_get_next_inst_no(), 3);
    EXPECT_EQ(tav_get_next_inst_no(), 5);
}

} // namespace
