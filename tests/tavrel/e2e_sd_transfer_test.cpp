// Open-ended transfers through the whole driver: a sequential run of READ(10) or WRITE(10)
// requests costs one CMD18 or CMD25; a jump or a change of direction ends it with CMD12
// first; a slow card that ran a short transfer gets CMD13 around the stop. Every request's
// data is compared with the card's store byte for byte.
#include <string>

#include "e2e_sd_fixture.h"

namespace {

struct request {
    char op; // 'r' or 'w'
    ULONG lba;
    USHORT sectors;
};

struct transfer_case {
    const char* name;
    const char* card;
    std::vector<request> requests;
    std::vector<std::string> commands; // CMD12, 13, 18 and 25 as "index argument" ("12" and "13" alone)
};

const transfer_case cases[] = {
    {"SequentialReadsShareOneCmd18", "sdhc", {{'r', 100, 8}, {'r', 108, 8}, {'r', 116, 8}}, {"18 100"}},
    {"SequentialWritesShareOneCmd25", "sdhc", {{'w', 300, 8}, {'w', 308, 8}, {'w', 316, 16}}, {"13", "13", "25 300"}},
    {"JumpStopsFirst", "sdhc", {{'r', 100, 8}, {'r', 200, 8}}, {"18 100", "12", "18 200"}},
    {"DirectionChangeStopsFirst", "sdhc", {{'r', 100, 8}, {'w', 108, 8}, {'r', 116, 8}},
     {"18 100", "12", "13", "13", "25 108", "12", "18 116"}},
    // SDSC takes byte addresses; at default speed a short read has CMD13 on both sides of
    // the stop, a short write after it, a read of 128 sectors none.
    {"SlowCardShortReadStop", "sdsc-v1", {{'r', 100, 8}, {'r', 300, 8}}, {"18 51200", "13", "12", "13", "18 153600"}},
    {"SlowCardShortWriteStop", "sdsc-v1", {{'w', 100, 8}, {'r', 300, 8}}, {"13", "13", "25 51200", "12", "13", "18 153600"}},
    {"SlowCardLongReadStop", "sdsc-v1", {{'r', 100, 128}, {'r', 300, 8}}, {"18 51200", "12", "18 153600"}},
    // Sector addresses; DDR52 is not among the fast modes the stop rules list.
    {"MmcDdr52", "emmc4", {{'r', 100, 8}, {'r', 300, 8}}, {"18 100", "13", "12", "13", "18 300"}},
};

void PrintTo(const transfer_case& c, std::ostream* os) { *os << c.name; }

class E2eSdTransfers : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<transfer_case> {};

TEST_P(E2eSdTransfers, CommandsAndData)
{
    const transfer_case& c = GetParam();
    reader_test::ReaderSetup setup;
    setup.card = c.card;
    run_sd(setup, [&] {
        const size_t from = mark();
        int seed = 0;
        for (const request& r : c.requests) {
            const ULONG bytes = r.sectors * reader_test::BLOCK;
            if (r.op == 'w') {
                const std::vector<UCHAR> data = pattern(bytes, ++seed);
                ASSERT_EQ(write(r.lba, data).srb_status, SRB_STATUS_SUCCESS);
                EXPECT_EQ(card_bytes(r.lba, bytes), data);
            } else {
                fill_card(r.lba, pattern(bytes, ++seed));
                std::vector<UCHAR> data;
                ASSERT_EQ(read(r.lba, r.sectors, &data).srb_status, SRB_STATUS_SUCCESS);
                EXPECT_EQ(data, card_bytes(r.lba, bytes));
            }
        }
        std::vector<std::string> seen;
        for (const e2e_sd::SdCommand& s : commands_since(from, {12, 13, 18, 25}))
            seen.push_back(s.first == 12 || s.first == 13 ? std::to_string(s.first)
                                                           : std::to_string(s.first) + " " + std::to_string(s.second));
        EXPECT_EQ(seen, c.commands);
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eSdTransfers, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<transfer_case>& info) { return info.param.name; });

} // namespace
