// The UHS-II link sleeps while the reader idles and wakes for the next request: with device
// ASPM on, the kc41 family and kc51 put a UHS-II card into the dormant state (or hibernate,
// card power cut, where sd40_ctl bit 28 allows it, as it does by default) when it goes to
// power saving, and wake the link when a request brings it back to full power. Data written
// before the sleep reads back after it, and writes after it reach the card. A link that
// does not wake gets its card identified again on the request that found it; one that
// wakes with an error latched goes on with its card.
#include "e2e_sd_fixture.h"
#include "memlog_text.h"

namespace {

using hwsim::kc::ChipId;

struct dormant_case {
    const char* name;
    ChipId chip;
    bool hibernate;
};

void PrintTo(const dormant_case& c, std::ostream* os) { *os << c.name; }

const dormant_case cases[] = {
    {"Kc42Dormant", ChipId::kc42, false},
    {"Kc42Hibernate", ChipId::kc42, true},
    {"Kc41aHibernate", ChipId::kc41a, true},
    {"Kc42aDormant", ChipId::kc42a, false},
    {"Kc51Dormant", ChipId::kc51, false},
    {"Kc51Hibernate", ChipId::kc51, true},
};

class E2eKc41Uhs2Dormant : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<dormant_case> {
protected:
    hwsim::cards::Uhs2Link& link() { return *card().uhs2_link(); }
    bool sleeping()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        return link().dormant();
    }
};

TEST_P(E2eKc41Uhs2Dormant, SleepsWhenIdleAndWakesOnARequest)
{
    const dormant_case& c = GetParam();
    reader_test::ReaderSetup setup;
    setup.chip = c.chip;
    setup.card = "uhs2-b";
    run_sd(
        setup,
        [&] {
            std::vector<UCHAR> got;
            for (int cycle = 0; cycle < 3; cycle++) {
                const ULONG lba = 20000 + cycle * 512;
                const std::vector<UCHAR> data = pattern(256 * reader_test::BLOCK, cycle);
                ASSERT_EQ(write(lba, data).srb_status, SRB_STATUS_SUCCESS) << cycle;
                EXPECT_FALSE(sleeping()) << cycle;
                tav_delay_ms(2000); // idle: the reader goes to power saving (not yet to D3)
                ASSERT_TRUE(sleeping()) << cycle;
                const size_t woke_at = mark();
                {
                    std::lock_guard<std::recursive_mutex> guard(function().lock());
                    EXPECT_EQ(!chip().sd_slot_powered(), c.hibernate) << "card power cut";
                }
                ASSERT_EQ(read(lba, 256, &got).srb_status, SRB_STATUS_SUCCESS) << cycle;
                EXPECT_EQ(got, data) << cycle;
                EXPECT_FALSE(sleeping()) << cycle;
                EXPECT_TRUE(commands_since(woke_at, {2}).empty()) << "woken, not identified again";
                EXPECT_EQ((sd()->sd_type & (SD_TYPE_SD40 | SD_TYPE_MMC)), SD_TYPE_SD40) << "still on the link";
                EXPECT_EQ(card_bytes(lba, ULONG(data.size())), data) << cycle;
            }
        },
        [&](cr* core) {
            core->option.dev_aspm_mode = 1;
            core->option.dev_aspm_val = 2;
            if (c.hibernate)
                core->option.sd40_ctl |= 1u << 28;
            else
                core->option.sd40_ctl &= ~(1u << 28);
        });
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eKc41Uhs2Dormant, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<dormant_case>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// A UHS-II card on kc42 or kc51 with device ASPM on and hibernate off: its link goes
// dormant while the reader idles.
class DormantLinkTest : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<ChipId> {
protected:
    void run_dormant(const std::function<void()>& body)
    {
        reader_test::ReaderSetup setup;
        setup.chip = GetParam();
        setup.card = "uhs2-b";
        run_sd(setup, body, [&](cr* core) {
            core->option.dev_aspm_mode = 1;
            core->option.dev_aspm_val = 2;
            core->option.sd40_ctl &= ~(1u << 28);
        });
    }
    // `data` written at `lba`, then the reader idles until the link sleeps.
    void write_and_sleep(ULONG lba, const std::vector<UCHAR>& data)
    {
        ASSERT_EQ(write(lba, data).srb_status, SRB_STATUS_SUCCESS);
        tav_delay_ms(2000);
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        ASSERT_TRUE(card().uhs2_link()->dormant());
    }
};

std::string chip_name(const ::testing::TestParamInfo<ChipId>& info)
{
    return info.param == ChipId::kc42 ? "Kc42" : "Kc51";
}

// A card that lost its supply while its link slept (a brown-out outside hibernate) does
// not wake: the failed exit is reported, the card is identified again on the request that
// found it, and that request and the ones after it move the right bytes.
class E2eKc41Uhs2DormantExitFails : public DormantLinkTest {};

TEST_P(E2eKc41Uhs2DormantExitFails, CardIdentifiedAgainOnTheRequest)
{
    run_dormant([&] {
        constexpr ULONG LBA = 30000;
        const std::vector<UCHAR> data = pattern(128 * reader_test::BLOCK, 8);
        ASSERT_NO_FATAL_FAILURE(write_and_sleep(LBA, data));
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            const hwsim::cards::Voltage vdd = card().conditions().vdd;
            card().set_power(false, vdd);
            card().set_power(true, vdd);
        }
        const size_t from = mark();
        std::vector<UCHAR> got;
        ASSERT_EQ(read(LBA, 128, &got).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(got, data);
        EXPECT_FALSE(commands_since(from, {2}).empty()) << "identified again";
        EXPECT_EQ(sd()->sd_type & (SD_TYPE_SD40 | SD_TYPE_MMC), SD_TYPE_SD40) << "back on the link";
        EXPECT_FALSE(sd_record()->fallback_flags & SD_FB_UHS2_ALT_PHY) << "no request failed into the ladder";
        const std::vector<UCHAR> more = pattern(64 * reader_test::BLOCK, 9);
        ASSERT_EQ(write(LBA + 500, more).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(card_bytes(LBA + 500, ULONG(more.size())), more);
    });
}

INSTANTIATE_TEST_SUITE_P(Chips, E2eKc41Uhs2DormantExitFails, ::testing::Values(ChipId::kc42, ChipId::kc51), chip_name);

// A wake whose first synchronisation met a CRC error: the link is up again with the error
// latched in SD40_STATUS1. The exit traces the error registers and the card goes on as it
// was (not released, not identified again); the request that woke it moves its bytes.
class E2eKc41Uhs2DormantExitErrors : public DormantLinkTest {};

TEST_P(E2eKc41Uhs2DormantExitErrors, ErrorsTracedAndTheCardGoesOn)
{
    MaskScope masks;
    dbg |= TAV_DBG_MEMLOG;
    dbgmem = TAV_DBG_ERROR;
    run_dormant([&] {
        constexpr ULONG LBA = 40000;
        const std::vector<UCHAR> data = pattern(64 * reader_test::BLOCK, 12);
        ASSERT_NO_FATAL_FAILURE(write_and_sleep(LBA, data));
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            card().uhs2_link()->glitch_next_wake();
        }
        const size_t from = mark();
        std::vector<UCHAR> got;
        ASSERT_EQ(read(LBA, 64, &got).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(got, data);
        const std::string log = memlog_text();
        EXPECT_NE(log.find("****Exit dormant Fail!"), std::string::npos);
        EXPECT_NE(log.find("SD40_STATUS1: 0x10"), std::string::npos);
        EXPECT_EQ(log.find("exit dormant fail, identify the card again"), std::string::npos);
        EXPECT_TRUE(commands_since(from, {2}).empty()) << "woken, not identified again";
        EXPECT_EQ(sd()->sd_type & (SD_TYPE_SD40 | SD_TYPE_MMC), SD_TYPE_SD40) << "still on the link";
    });
}

INSTANTIATE_TEST_SUITE_P(Chips, E2eKc41Uhs2DormantExitErrors, ::testing::Values(ChipId::kc42, ChipId::kc51), chip_name);

} // namespace
