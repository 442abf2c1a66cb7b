// The speed-class control of the SD extension commands (vendor opcode 0xED, sub-function
// 2), as a host tool sends it down the child disk: CMD20 with the tool's argument, and one
// reply byte saying whether the card took it.
#include "e2e_sd_fixture.h"

namespace e2e_sd {
namespace {

using Bytes = std::vector<UCHAR>;

// Builds two SDHC cards that differ in one SCR bit and sends them the same 12-byte vendor command
// through speed_class. The tests look at both ends: the status, reply or sense the host gets, and
// the commands the card logged after mark(). The accepted and failed cases finish with a read,
// which shows that the card still serves data.
CardProfile sdhc(bool cmd20)
{
    CardProfile p;
    EXPECT_TRUE(hwsim::cards::builtin_profile("sdhc", &p));
    // Sets or clears bit 0 alone: 0x02 becomes 0x03 with CMD20 and stays 0x02 without.
    p.scr[3] = UCHAR(cmd20 ? p.scr[3] | 0x01 : p.scr[3] & ~0x01); // CMD_SUPPORT: CMD20
    return p;
}

class E2eSdSpeedClass : public SdReaderTest {
protected:
    // The argument goes big-endian into bytes 4 to 7, so 0x10000000 becomes 10 00 00 00. The
    // buffer stays one byte whatever length claims.
    ntsim_test::SrbResult speed_class(ULONG arg, Bytes* reply, UCHAR sub_function = 2, UCHAR length = 1)
    {
        return disk()->execute({0xED, sub_function, 0, 0, UCHAR(arg >> 24), UCHAR(arg >> 16), UCHAR(arg >> 8),
                                UCHAR(arg), 0, 0, 0, length},
                               SRB_FLAGS_DATA_IN, reply, 1);
    }
};

TEST_F(E2eSdSpeedClass, CardWithCmd20TakesItAndKeepsServingData)
{
    reader_test::ReaderSetup setup;
    setup.card_profile = sdhc(true);
    run_sd(setup, [&] {
        const Bytes data = pattern(4096, 5);
        fill_card(64, data);
        const size_t from = mark();
        Bytes reply;
        ASSERT_EQ(speed_class(0x10000000, &reply).srb_status, SRB_STATUS_SUCCESS); // start recording
        EXPECT_EQ(reply, Bytes{0});
        // The whole list is compared, so a repeated CMD20 or a changed argument fails too.
        EXPECT_EQ(commands_since(from, {20}), (std::vector<SdCommand>{{20, 0x10000000}}));
        Bytes back;
        ASSERT_EQ(read(64, 8, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, data);
    });
}

TEST_F(E2eSdSpeedClass, CardWithoutCmd20FailsItAndKeepsServingData)
{
    reader_test::ReaderSetup setup;
    setup.card_profile = sdhc(false);
    run_sd(setup, [&] {
        Bytes reply;
        EXPECT_NE(speed_class(0x10000000, &reply).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_TRUE(wait_ready());
        Bytes back;
        EXPECT_EQ(read(0, 1, &back).srb_status, SRB_STATUS_SUCCESS);
    });
}

TEST_F(E2eSdSpeedClass, MalformedRequestsNeverReachTheCard)
{
    reader_test::ReaderSetup setup;
    setup.card_profile = sdhc(true);
    run_sd(setup, [&] {
        const size_t from = mark();
        // The first two cases break the length, the last two the sub-function.
        const struct {
            UCHAR sub_function, length;
        } cases[] = {{2, 0}, {2, 2}, {4, 1}, {0, 1}};
        for (const auto& k : cases) {
            Bytes reply;
            const ntsim_test::SrbResult r = speed_class(0, &reply, k.sub_function, k.length);
            EXPECT_NE(r.srb_status, SRB_STATUS_SUCCESS);
            // Guards the reads of bytes 2 and 12 below: sense key 5 is illegal request, and 0x24
            // is invalid field in the CDB.
            ASSERT_GE(r.sense.size(), 14u);
            EXPECT_EQ(r.sense[2] & 0x0F, 5);
            EXPECT_EQ(r.sense[12], 0x24);
        }
        EXPECT_TRUE(commands_since(from, {20}).empty());
    });
}

} // namespace
} // namespace e2e_sd
