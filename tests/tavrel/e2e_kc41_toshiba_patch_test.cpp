// The UHS-II card quirk of the kc41 family through the stack: on kc41's early IC versions
// with the early read/write rules (Sd40Ctrl bit 7) every UHS-II card starts without
// pre-read and pre-write streams and with pre-writes held for ten large writes; a card
// whose CID starts 0x02 "TM" "XA0" then gets its streams back where Sd40Ctrl bit 6 counts
// those writes, and keeps them barred where it does not. Other cards keep the bar.
#include "e2e_sd_fixture.h"
#include "tavrel/core/cards/sd40.h"

namespace {

using hwsim::cards::CardProfile;
using reader_test::ChipId;

struct quirk_case {
    const char* name;
    bool quirk_cid;
    const char* sd40_ctl;
    ULONG flags2; // the card record's read/write rules once identified
};

void PrintTo(const quirk_case& c, std::ostream* os) { *os << c.name; }

const quirk_case cases[] = {
    {"QuirkCardCountedWrites", true, "918210c0", SD40_RW_WRITE_AFTER_LARGE},
    {"QuirkCardWithoutCounting", true, "91821080", SD40_RW_WRITE_AFTER_LARGE | SD40_RW_NO_STREAM},
    {"OtherCard", false, "918210c0", SD40_RW_WRITE_AFTER_LARGE | SD40_RW_NO_STREAM},
    // Without the early rules the quirk has nothing to act on.
    {"QuirkCardLaterRules", true, "91821040", SD40_RW_NO_STREAM},
};

CardProfile uhs2_card(bool quirk)
{
    CardProfile p;
    EXPECT_TRUE(hwsim::cards::builtin_profile("uhs2-b", &p));
    if (quirk) {
        const char id[] = {0x02, 'T', 'M', 'X', 'A', '0', 'Q', 'R'};
        std::copy(std::begin(id), std::end(id), p.cid.begin());
        hwsim::cards::seal_crc(p.cid);
    }
    return p;
}

class E2eKc41ToshibaPatch : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<quirk_case> {};

TEST_P(E2eKc41ToshibaPatch, QuirkCardGetsItsStreamsBack)
{
    const quirk_case& c = GetParam();
    reader_test::ReaderSetup setup;
    setup.chip = ChipId::kc41;
    setup.card_profile = uhs2_card(c.quirk_cid);
    setup.parameters = std::string("\"Sd40Ctrl\"=dword:") + c.sd40_ctl + "\n";
    run_sd(setup, [&] {
        ASSERT_EQ(sd()->sd_type & (SD_TYPE_SD40 | SD_TYPE_MMC), SD_TYPE_SD40) << "on the UHS-II link";
        EXPECT_EQ(sd_record()->fallback_flags2 & (SD40_RW_NO_STREAM | SD40_RW_WRITE_AFTER_LARGE), c.flags2);
        for (ULONG i = 0; i < 12; i++) {
            const std::vector<UCHAR> data = pattern(128 * reader_test::BLOCK, int(i));
            ASSERT_EQ(write(4096 + i * 128, data).srb_status, SRB_STATUS_SUCCESS) << i;
            EXPECT_EQ(card_bytes(4096 + i * 128, 128 * reader_test::BLOCK), data) << i;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Cards, E2eKc41ToshibaPatch, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<quirk_case>& info) { return std::string(info.param.name); });

} // namespace
