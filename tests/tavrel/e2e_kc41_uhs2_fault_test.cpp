// Faults on the UHS-II link and the recovery ladder, through the whole stack on kc42 (and
// kc41a, kc42a, and kc51 with its ADMA3 chains): packet CRC errors in reads and writes, a
// lost link, a card removed or its power lost mid-stream. The request either completes
// with the right bytes (on the card for writes) or fails without a retry when the card is
// gone; the ladder's step is visible in where the card runs afterwards (two-lane half
// duplex, full duplex, the alternate PHY, the legacy bus).
#include "e2e_sd_fixture.h"

namespace {

using hwsim::cards::Fault;
using hwsim::cards::FaultKind;
using hwsim::cards::FaultPhase;
using hwsim::kc::ChipId;

enum class Then : uint8_t { half_duplex, full_duplex, uhs2_alt_phy, legacy, failed };

struct fault_case {
    const char* name;
    ChipId chip;
    bool write;
    FaultKind kind;       // on the data command's block 3; Removal also ends the card
    unsigned times;       // how many transfers it strikes
    bool drop_link;       // the lanes fall silent before the request instead
    bool full_duplex;     // two-lane half duplex switched off (sd40_ctl bit 12)
    Then then;
    ULONG blocks = 64;    // more than 64 (and N_FCU blocks a time): a pre-read or pre-write stream
};

void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

const fault_case cases[] = {
    {"ReadCrcHalfDuplexGoesFullDuplex", ChipId::kc42, false, FaultKind::DataCrc, 1, false, false, Then::full_duplex},
    {"WriteCrcHalfDuplexGoesFullDuplex", ChipId::kc42, true, FaultKind::DataCrc, 1, false, false, Then::full_duplex},
    {"ReadCrcFullDuplexLeavesUhs2", ChipId::kc42a, false, FaultKind::DataCrc, 1, false, true, Then::legacy},
    {"WriteCrcFullDuplexLeavesUhs2", ChipId::kc41a, true, FaultKind::DataCrc, 1, false, true, Then::legacy},
    {"RepeatedCrcEndsOnTheLegacyBus", ChipId::kc42, false, FaultKind::DataCrc, 2, false, false, Then::legacy},
    {"LostLinkComesBackWithTheAlternatePhy", ChipId::kc42, false, FaultKind::DataCrc, 0, true, false, Then::uhs2_alt_phy},
    {"LostLinkDuringWrite", ChipId::kc41a, true, FaultKind::DataCrc, 0, true, false, Then::uhs2_alt_phy},
    {"RemovedMidReadFailsAtOnce", ChipId::kc42, false, FaultKind::Removal, 1, false, false, Then::failed},
    // Inside a stream: the data burst times out, TRANS_ABORT and CMD12 end the transfer.
    {"RemovedMidPreWriteFailsAtOnce", ChipId::kc42a, true, FaultKind::Removal, 1, false, false, Then::failed, 256},
    {"PowerLossMidPreWrite", ChipId::kc42, true, FaultKind::PowerLoss, 1, false, false, Then::uhs2_alt_phy, 256},
    {"PowerLossMidPreRead", ChipId::kc41a, false, FaultKind::PowerLoss, 1, false, false, Then::uhs2_alt_phy, 256},
    {"Kc51WriteCrcHalfDuplexGoesFullDuplex", ChipId::kc51, true, FaultKind::DataCrc, 1, false, false, Then::full_duplex},
    {"Kc51ReadCrcFullDuplexLeavesUhs2", ChipId::kc51, false, FaultKind::DataCrc, 1, false, true, Then::legacy},
    {"Kc51LostLinkComesBackWithTheAlternatePhy", ChipId::kc51, false, FaultKind::DataCrc, 0, true, false,
     Then::uhs2_alt_phy},
    {"Kc51RemovedMidWriteFailsAtOnce", ChipId::kc51, true, FaultKind::Removal, 1, false, false, Then::failed},
};

class E2eKc41Uhs2Fault : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<fault_case> {};

TEST_P(E2eKc41Uhs2Fault, RecoversOrReports)
{
    const fault_case& c = GetParam();
    reader_test::ReaderSetup setup;
    setup.chip = c.chip;
    setup.card = "uhs2-b";
    constexpr ULONG LBA = 8192;
    const ULONG BLOCKS = c.blocks;
    const std::vector<UCHAR> data = pattern(BLOCKS * reader_test::BLOCK, 7);
    run_sd(
        setup,
        [&] {
            ASSERT_EQ(sd()->sd_type & (SD_TYPE_SD40 | SD_TYPE_MMC), SD_TYPE_SD40);
            if (!c.write)
                fill_card(LBA, data);
            {
                std::lock_guard<std::recursive_mutex> guard(function().lock());
                if (c.drop_link) {
                    card().uhs2_link()->drop_link();
                } else {
                    Fault f;
                    f.kind = c.kind;
                    f.command = c.write ? 25 : 18;
                    f.times = c.times;
                    f.phase = FaultPhase::Data;
                    f.block = 3;
                    card().faults().add(f);
                }
            }
            std::vector<UCHAR> got;
            const ntsim_test::SrbResult r = c.write ? write(LBA, data) : read(LBA, USHORT(BLOCKS), &got);
            if (c.then == Then::failed) {
                EXPECT_NE(SRB_STATUS(r.srb_status), SRB_STATUS_SUCCESS);
                EXPECT_FALSE(card().present());
                return;
            }
            ASSERT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_SUCCESS);
            if (c.write)
                EXPECT_EQ(card_bytes(LBA, ULONG(data.size())), data);
            else
                EXPECT_EQ(got, data);
            const bool uhs2 = (sd()->sd_type & (SD_TYPE_SD40 | SD_TYPE_MMC)) == SD_TYPE_SD40;
            EXPECT_EQ(uhs2, c.then != Then::legacy);
            if (c.then == Then::full_duplex) {
                EXPECT_EQ(sd()->sd40_duplex, 0);
            }
            if (c.then == Then::uhs2_alt_phy) {
                EXPECT_TRUE(sd_record()->fallback_flags & SD_FB_UHS2_ALT_PHY);
            }
            // The card keeps working where the ladder left it.
            const std::vector<UCHAR> more = pattern(16 * reader_test::BLOCK, 9);
            ASSERT_EQ(write(LBA + 200, more).srb_status, SRB_STATUS_SUCCESS);
            ASSERT_EQ(read(LBA + 200, 16, &got).srb_status, SRB_STATUS_SUCCESS);
            EXPECT_EQ(got, more);
            EXPECT_EQ(card_bytes(LBA + 200, ULONG(more.size())), more);
        },
        [&](cr* core) {
            if (c.full_duplex)
                core->option.sd40_ctl &= ~0x1000u;
        });
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eKc41Uhs2Fault, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<fault_case>& info) { return std::string(info.param.name); });

} // namespace

// A CRC error inside an open pre-write stream (its second request) and inside a pre-read
// stream: the failed request is retried, the ones before it are on the card, and every
// write reported done reads back from the card. kc51 runs its streams as ADMA3 chains.
class E2eKc41Uhs2StreamFault : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<ChipId> {};

TEST_P(E2eKc41Uhs2StreamFault, WritesReportedDoneAreOnTheCard)
{
    reader_test::ReaderSetup setup;
    setup.chip = GetParam();
    setup.card = "uhs2-b";
    run_sd(setup, [&] {
        constexpr ULONG RUN = 256, FIRST = 16384;
        for (ULONG command : {25u, 18u}) {
            {
                std::lock_guard<std::recursive_mutex> guard(function().lock());
                Fault f;
                f.kind = FaultKind::DataCrc;
                f.command = uint8_t(command);
                f.phase = FaultPhase::Data;
                f.block = RUN + 40; // inside the stream's second request
                card().faults().add(f);
            }
            for (ULONG i = 0; i < 4; i++) {
                const std::vector<UCHAR> data = pattern(RUN * reader_test::BLOCK, int(20 + i));
                const ULONG lba = FIRST + i * RUN;
                if (command == 25) {
                    ASSERT_EQ(write(lba, data).srb_status, SRB_STATUS_SUCCESS) << i;
                    EXPECT_EQ(card_bytes(lba, ULONG(data.size())), data) << i;
                } else {
                    std::vector<UCHAR> got;
                    ASSERT_EQ(read(lba, USHORT(RUN), &got).srb_status, SRB_STATUS_SUCCESS) << i;
                    EXPECT_EQ(got, data) << i;
                }
            }
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Chips, E2eKc41Uhs2StreamFault, ::testing::Values(ChipId::kc42a, ChipId::kc51),
                         [](const ::testing::TestParamInfo<ChipId>& info) {
                             return std::string(hwsim::kc::profile(info.param).name);
                         });

// The ladder's marks and the duplex failure counts belong to the card: after a card that
// was taken off UHS-II leaves the slot, the next card starts on UHS-II, two-lane half
// duplex, with nothing counted.
class E2eKc41Uhs2NewCard : public e2e_sd::SdReaderTest {};

TEST_F(E2eKc41Uhs2NewCard, StartsClean)
{
    reader_test::ReaderSetup setup;
    setup.chip = ChipId::kc42;
    setup.card = "uhs2-b";
    run_sd(setup, [&] {
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            Fault f;
            f.kind = FaultKind::DataCrc;
            f.command = 18;
            f.times = 2;
            f.phase = FaultPhase::Data;
            card().faults().add(f);
        }
        std::vector<UCHAR> got;
        ASSERT_EQ(read(4096, 64, &got).srb_status, SRB_STATUS_SUCCESS);
        ASSERT_NE(sd()->sd_type & (SD_TYPE_SD40 | SD_TYPE_MMC), SD_TYPE_SD40) << "taken off UHS-II";
        ASSERT_NE(sd_record()->sd40_hd_failures + sd_record()->sd40_fd_failures, 0);
        remove_card();
        for (int i = 0; i < 50 && test_unit_ready().srb_status == SRB_STATUS_SUCCESS; i++)
            tav_delay_ms(100);
        insert_card();
        ASSERT_TRUE(wait_ready());
        EXPECT_EQ(sd()->sd_type & (SD_TYPE_SD40 | SD_TYPE_MMC), SD_TYPE_SD40);
        EXPECT_EQ(sd()->sd40_duplex, 0x40);
        EXPECT_EQ(sd_record()->sd40_hd_failures, 0);
        EXPECT_EQ(sd_record()->sd40_fd_failures, 0);
        EXPECT_EQ(sd_record()->fallback_flags2, 0u);
    });
}
