// A write-protected card and a locked card as the disk class driver sees them: writes to
// the first are refused with data protect and MODE SENSE says write-protected, reads work;
// the second answers every read and write with the locked-card sense and the card is not
// sent a data command it would refuse, until it leaves the slot.
#include "e2e_sd_fixture.h"

namespace {

using hwsim::cards::CardProfile;

CardProfile sdhc()
{
    CardProfile p;
    EXPECT_TRUE(hwsim::cards::builtin_profile("sdhc", &p));
    return p;
}

struct sense {
    UCHAR key, asc, ascq;
};
sense sense_of(const ntsim_test::SrbResult& r)
{
    return r.sense.size() > 13 ? sense{UCHAR(r.sense[2] & 0x0F), r.sense[12], r.sense[13]} : sense{};
}

class E2eSdProtection : public e2e_sd::SdReaderTest {};

TEST_F(E2eSdProtection, WriteProtectedCard)
{
    CardProfile p = sdhc();
    hwsim::cards::set_field(p.csd, hwsim::cards::csd::kTmpWriteProtect, hwsim::cards::csd::kTmpWriteProtect, 1);
    hwsim::cards::seal_crc(p.csd);
    reader_test::ReaderSetup setup;
    setup.card_profile = p;
    run_sd(setup, [&] {
        const size_t from = mark();
        const ntsim_test::SrbResult w = write(100, pattern(4096, 1));
        EXPECT_EQ(SRB_STATUS(w.srb_status), SRB_STATUS_ERROR);
        const sense s = sense_of(w);
        EXPECT_EQ(s.key, 0x07);
        EXPECT_EQ(s.asc, 0x27);
        EXPECT_TRUE(commands_since(from, {25}).empty()) << "refused before the card";
        std::vector<UCHAR> page;
        ASSERT_EQ(disk()->execute({0x1A, 0, 0x3F, 0, 192, 0}, SRB_FLAGS_DATA_IN, &page, 192).srb_status,
                  SRB_STATUS_SUCCESS);
        EXPECT_TRUE(page[2] & 0x80) << "MODE SENSE: write-protected";
        fill_card(100, pattern(4096, 2));
        std::vector<UCHAR> got;
        ASSERT_EQ(read(100, 8, &got).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(got, pattern(4096, 2));
    });
}

TEST_F(E2eSdProtection, LockedCard)
{
    CardProfile p = sdhc();
    p.password = {0x31, 0x32, 0x33, 0x34};
    reader_test::ReaderSetup setup;
    setup.card_profile = p;
    setup.card_inserted = false;
    run_reader(setup, [&] {
        insert_card();
        for (int i = 0; i < 50 && !(sd_record()->flags & CARD_READY); i++)
            tav_delay_ms(100);
        ASSERT_TRUE(sd_record()->flags & CARD_LOCKED_A);
        const size_t from = mark();
        std::vector<UCHAR> got;
        for (const ntsim_test::SrbResult& r : {read(0, 8, &got), write(0, pattern(4096, 3))}) {
            EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_ERROR);
            const sense s = sense_of(r);
            EXPECT_EQ(s.key, 0x07);
            EXPECT_EQ(s.asc, 0x11);
            EXPECT_EQ(s.ascq, 0x13);
        }
        EXPECT_TRUE(commands_since(from, {18, 25}).empty()) << "no data command for a locked card";

        remove_card();
        for (int i = 0; i < 50 && (sd_record()->flags & CARD_READY); i++)
            tav_delay_ms(100);
        EXPECT_FALSE(sd_record()->flags & CARD_LOCKED_A) << "the lock leaves with the card";
        EXPECT_EQ(sense_of(read(0, 8, &got)).key, 0x02) << "an empty slot has no medium, locked or not";
    });
}

} // namespace
