// An erase relayed to the card through the SD command relay, as a host application sends
// it down the child disk: pass-through mode, CMD32, CMD33 and CMD38. The erase waits for
// the card as long as the erase time-out allows: the card's own figure from its SD status
// (never below the chip's default), or, where the chip has no default (kc31a, kc32, kc53) and the card
// gives none, the common two hours. An erase that outlasts its time-out fails and the card
// is reset.
#include "e2e_sd_fixture.h"

namespace e2e_sd {
namespace {

using reader_test::ChipId;
using reader_test::ReaderSetup;
using Bytes = std::vector<UCHAR>;

constexpr ULONGLONG MS = 10000; // interrupt time units

// SD status erase fields: ERASE_SIZE 1 AU, ERASE_TIMEOUT 2 s, ERASE_OFFSET 1 s, AU 4 MiB
// (8192 blocks): an erase of one AU may take 2000 + 1000 = 3000 ms.
CardProfile card_with_erase_timeout(const char* base, uint64_t erase_busy_ms)
{
    CardProfile p;
    EXPECT_TRUE(hwsim::cards::builtin_profile(base, &p));
    p.sd_status[10] = 0x90;
    p.sd_status[11] = 0x00;
    p.sd_status[12] = 0x01;
    p.sd_status[13] = 2 << 2 | 1;
    p.erase_busy = erase_busy_ms * 1'000'000;
    return p;
}

class E2eSdErase : public SdReaderTest {
protected:
    ntsim_test::SrbResult pass_through_mode(Bytes* reply)
    {
        return disk()->execute({0xD0, 0x01, 'S', 'D', ' ', 'C', 'a', 'r', 'd', 0}, SRB_FLAGS_DATA_IN, reply, 18);
    }
    // One relayed command without data; `code` the response: 4 R1, 5 R1b.
    ntsim_test::SrbResult relay(UCHAR flags, UCHAR index, ULONG arg, UCHAR code)
    {
        return disk()->execute({0xD1, flags, index, UCHAR(arg >> 24), UCHAR(arg >> 16), UCHAR(arg >> 8), UCHAR(arg), 0,
                                0, 0, code, 0},
                               SRB_FLAGS_NO_DATA_TRANSFER, nullptr, 0);
    }
};

struct EraseCase {
    const char* name;
    ChipId chip;
    const char* card;
    uint64_t erase_busy_ms;
    bool completes;
    ULONGLONG waits_ms; // how long the erase was waited for at least
};

const EraseCase erase_cases[] = {
    // kc31a has no default of its own: the card's 3000 ms.
    {"Kc31aCardTimeoutCovers", ChipId::kc31a, "sdhc", 2500, true, 2500},
    {"Kc31aCardTimeoutRunsOut", ChipId::kc31a, "sdhc", 4000, false, 3000},
    // An SDSC card gives no erase time-out: on kc31a the common two hours, not 0 ms.
    {"Kc31aSdscGetsTheCommonTimeout", ChipId::kc31a, "sdsc-v2", 30000, true, 30000},
    // kc32 and kc53 have none either.
    {"Kc32CardTimeoutRunsOut", ChipId::kc32, "sdhc", 4000, false, 3000},
    {"Kc53CardTimeoutRunsOut", ChipId::kc53, "sdhc", 4000, false, 3000},
    {"Kc53SdscGetsTheCommonTimeout", ChipId::kc53, "sdsc-v2", 30000, true, 30000},
    // kc31's default (two hours) is the floor under the card's 3000 ms.
    {"Kc31DefaultIsTheFloor", ChipId::kc31, "sdhc", 5000, true, 5000},
};

class E2eSdEraseTimeout : public E2eSdErase, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(E2eSdEraseTimeout, CompletesOrTimesOutByTheEraseTimeout)
{
    const EraseCase& k = GetParam();
    ReaderSetup setup;
    setup.chip = k.chip;
    setup.card_profile = card_with_erase_timeout(k.card, k.erase_busy_ms);
    const bool sdsc = std::string(k.card) == "sdsc-v2";
    constexpr ULONG BLOCKS = 8192;
    run_sd(setup, [&] {
        const Bytes data = pattern(BLOCKS * 512, 3);
        fill_card(0, data);
        Bytes reply;
        ASSERT_EQ(pass_through_mode(&reply).srb_status, SRB_STATUS_SUCCESS);
        ASSERT_EQ(reply.size(), 18u);
        EXPECT_EQ(reply[5], 1); // an SD card, not write-protected
        EXPECT_EQ(ULONG(reply[7]) << 8 | reply[6], card().rca());
        EXPECT_EQ(Bytes(reply.begin() + 8, reply.begin() + 15), (Bytes{'S', 'D', ' ', 'C', 'a', 'r', 'd'}));
        const ULONG last = sdsc ? (BLOCKS - 1) * 512 : BLOCKS - 1; // byte or block address
        ASSERT_EQ(relay(0, 32, 0, 4).srb_status, SRB_STATUS_SUCCESS);
        ASSERT_EQ(relay(0, 33, last, 4).srb_status, SRB_STATUS_SUCCESS);
        const ULONGLONG start = KeQueryInterruptTime();
        const ntsim_test::SrbResult erase = relay(0, 38, 0, 5);
        const ULONGLONG waited = KeQueryInterruptTime() - start;
        EXPECT_GE(waited, k.waits_ms * MS);
        if (k.completes) {
            EXPECT_EQ(erase.srb_status, SRB_STATUS_SUCCESS);
            EXPECT_LT(waited, (k.erase_busy_ms + 1000) * MS) << "the erase ended long after the card";
            EXPECT_EQ(card_bytes(0, BLOCKS * 512), Bytes(BLOCKS * 512, card().profile().erased_byte()));
            EXPECT_TRUE(sd_record()->flags & CARD_READY);
        } else {
            EXPECT_NE(erase.srb_status, SRB_STATUS_SUCCESS);
            EXPECT_LT(waited, k.erase_busy_ms * MS) << "the erase was waited for past its time-out";
            // The card was reset and serves reads again.
            EXPECT_TRUE(wait_ready());
            Bytes back;
            EXPECT_EQ(read(0, 1, &back).srb_status, SRB_STATUS_SUCCESS);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Erase, E2eSdEraseTimeout, ::testing::ValuesIn(erase_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// What the relay refuses reaches the card not at all: commands before pass-through mode,
// commands off its list (a bus width change, a raw write, an application command),
// response codes it does not know.
TEST_F(E2eSdErase, RelayRefusesBeforeTheCard)
{
    run_sd({}, [&] {
        EXPECT_NE(relay(0, 13, card().rca() << 16, 4).srb_status, SRB_STATUS_SUCCESS);
        Bytes reply;
        ASSERT_EQ(pass_through_mode(&reply).srb_status, SRB_STATUS_SUCCESS);
        const size_t from = mark();
        const struct {
            UCHAR flags, index, code;
        } refused[] = {{0x01, 6, 4}, {0, 24, 4}, {0, 6, 4}, {0, 0, 3}, {0, 32, 2}, {0, 32, 8}, {0x01, 38, 5}};
        for (const auto& r : refused) {
            const ntsim_test::SrbResult result = relay(r.flags, r.index, 0, r.code);
            EXPECT_NE(result.srb_status, SRB_STATUS_SUCCESS) << int(r.index);
            ASSERT_GE(result.sense.size(), 14u);
            EXPECT_EQ(result.sense[2] & 0x0F, 5) << int(r.index);
            EXPECT_EQ(result.sense[12], 0x24) << int(r.index);
        }
        EXPECT_TRUE(commands_since(from).empty());
        // Its own status read goes through (the relay reads the lock state after it).
        EXPECT_EQ(relay(0, 13, card().rca() << 16, 4).srb_status, SRB_STATUS_SUCCESS);
        const std::vector<SdCommand> sent = commands_since(from);
        EXPECT_FALSE(sent.empty());
        for (const SdCommand& c : sent)
            EXPECT_EQ(c.first, 13u);
    });
}

} // namespace
} // namespace e2e_sd
