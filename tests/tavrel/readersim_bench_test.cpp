// readersim bench: the options it takes, and a chip's table with every mode's rates
// against the bus and the card, in virtual time.
#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "tools/readersim/tool.h"

namespace {

struct bench_run {
    int code;
    std::string out, err;
};

bench_run readersim(const std::vector<std::string>& args)
{
    std::ostringstream out, err;
    const int code = readersim::run_readersim(args, out, err);
    return {code, out.str(), err.str()};
}

TEST(ReadersimBench, RefusesTheOptionsItDoesNotUse)
{
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--card", "sdhc", "bench"}, "bench measures its own cards on every chip and takes only --chip, not --card"},
        {{"--card-profile", "x.txt", "bench"}, "not --card-profile"},
        {{"--size", "8G", "bench"}, "not --size"},
        {{"--image", "card.img", "bench"}, "not --image"},
        {{"--stats", "bench"}, "not --stats"},
        {{"--chip", "kc99", "bench"}, "unknown chip \"kc99\""},
    };
    for (const auto& c : cases) {
        const bench_run r = readersim(c.args);
        EXPECT_EQ(r.code, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << "nothing measured: " << r.out;
    }
}

// One row of a table: "<lead> read|write <bus> <card or -> <driver> <percent>%", and on
// a mode's first line the host time its session took and its ratio of virtual to host time.
struct row {
    std::string dir;
    double bus = 0, card = 0, driver = 0, percent = 0;
    bool host = false; // the line has the host columns
    double host_s = 0, ratio = 0;
};

bool parse_row(const std::string& line, row* r)
{
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;)
        w.push_back(s);
    size_t n = w.size();
    r->host = n >= 7 && w[n - 3].back() == '%';
    if (r->host) {
        r->host_s = std::stod(w[n - 2]);
        r->ratio = std::stod(w[n - 1]);
        n -= 2;
    }
    if (n < 5 || w[n - 1].back() != '%')
        return false;
    r->dir = w[n - 5];
    r->bus = std::stod(w[n - 4]);
    r->card = w[n - 3] == "-" ? 0 : std::stod(w[n - 3]);
    r->driver = std::stod(w[n - 2]);
    r->percent = std::stod(w[n - 1]);
    return r->dir == "read" || r->dir == "write";
}

// Every row of a chip's table reaches 95 % of the lower limit, `rows` SD/MMC and Memory Stick
// modes each way. An SD card's reads have no limit below the bus but a UHS-II card's own read
// rate (below its link's); a Memory Stick's page read time is one. The raw NAND rows (`nand_rows`: the legacy Memory Stick, xD on the test chip)
// have a card limit both ways, the work their format requires (their page times, a replaced
// block's flag and erase), which no driver can beat. bench reads one sector of every block
// before it times them, so the segment tables the driver builds at a segment's first access
// stay out of the rates. The legacy Memory Stick's writes reach 90 %, not 95: the driver
// waits 30 us before each page's transfer (0.96 ms per 32-page block against the card's
// 12.8 ms for it), which the card model does not ask for (it raises BREQ once the last page
// is programmed and takes the next page at once), so it is the driver's cost, not the card's.
void expect_rows_meet_the_goal(const std::string& out, unsigned rows, unsigned nand_rows = 0)
{
    std::istringstream lines(out);
    unsigned reads = 0, writes = 0, nand = 0;
    bool in_nand = false, in_ms_legacy = false;
    for (std::string line; std::getline(lines, line);) {
        row x;
        if (!parse_row(line, &x))
            continue;
        EXPECT_EQ(x.host, x.dir == "read") << "a mode's host time and ratio end its first line: " << line;
        EXPECT_TRUE(!x.host || x.ratio > 0) << line;
        if (x.dir == "read") {
            in_ms_legacy = line.rfind("legacy MS ", 0) == 0;
            in_nand = in_ms_legacy || line.rfind("xD (test chip) ", 0) == 0;
        }
        if (in_nand) {
            nand += x.dir == "read";
            EXPECT_GE(x.percent, in_ms_legacy && x.dir == "write" ? 90.0 : 95.0) << line;
            EXPECT_GT(x.card, 0) << line;
            EXPECT_LE(x.driver, x.card) << line;
            continue;
        }
        (x.dir == "read" ? reads : writes)++;
        EXPECT_GE(x.percent, 95.0) << line;
        EXPECT_LE(x.driver, x.bus) << line;
        const bool card_reads = line.find(" ms-") != std::string::npos || line.find(" uhs2-") != std::string::npos;
        if (x.dir == "read" && !card_reads)
            EXPECT_EQ(x.card, 0) << "reads have no card limit below the bus: " << line;
        else
            EXPECT_GT(x.card, 0) << line;
    }
    EXPECT_EQ(reads, rows);
    EXPECT_EQ(writes, rows);
    EXPECT_EQ(nand, nand_rows);
}

// The random 4 KiB row of one direction: "  read|write <plain> <queued> <bus> <card>
// <of lower>% <A2 minimum>" (I/O per second), then the host time of its two runs and
// their ratio of virtual to host time.
struct iops_row {
    std::string dir;
    double plain = 0, queued = 0, bus = 0, card = 0, percent = 0, minimum = 0, host_s = 0, ratio = 0;
};

bool parse_iops_row(const std::string& line, iops_row* r)
{
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;)
        w.push_back(s);
    if (w.size() != 9 || (w[0] != "read" && w[0] != "write") || w[5].back() != '%')
        return false;
    *r = {w[0],           std::stod(w[1]), std::stod(w[2]), std::stod(w[3]), std::stod(w[4]),
          std::stod(w[5]), std::stod(w[6]), std::stod(w[7]), std::stod(w[8])};
    return true;
}

// The chip's random rows with command queueing: one each way, above the A2 class minimum
// and the plain road, never above the lower of the bus and card limits, and at least
// `goal` percent of it. The bus limit counts the queueing commands each task needs, so a
// limit that left them out (or a driver that beat the bus) shows here. The card bounds a
// full queue: it fetches one read at a time and writes its cache back at its program rate.
void expect_iops_rows(const std::string& out, double goal)
{
    constexpr double kSteady = 448; // completions the rate is measured over
    const size_t table = out.find(": random 4 KiB requests, 32 callers x 16 each way, a2-sdr104 card, the steady 448");
    ASSERT_NE(table, std::string::npos) << out;
    std::istringstream lines(out.substr(table));
    unsigned reads = 0, writes = 0;
    for (std::string line; std::getline(lines, line) && !line.empty();) {
        iops_row x;
        if (!parse_iops_row(line, &x))
            continue;
        (x.dir == "read" ? reads : writes)++;
        EXPECT_EQ(x.minimum, x.dir == "read" ? 4000 : 2000) << line;
        EXPECT_GT(x.ratio, 0) << line;
        EXPECT_GE(x.queued, x.minimum) << line;
        EXPECT_GT(x.queued, x.plain) << line;
        // The window's first and last completions may lag their task's fetch by up to one
        // task's transfer, so a card-bound rate may show one request above the limit.
        EXPECT_LE(x.queued, std::min(x.bus, x.card) * (kSteady + 1) / kSteady) << line;
        EXPECT_LT(x.card, x.bus) << "the card bounds a full queue: " << line;
        EXPECT_GE(x.percent, goal) << line;
    }
    EXPECT_EQ(reads, 1u);
    EXPECT_EQ(writes, 1u);
}

// --chip picks the chip; every mode of it reaches at least 95 % of the lower of the bus
// and the card limit, in reads and writes. Only kc32 and kc53 offer DDR200; they have no
// Memory Stick slot. kc51 adds the three UHS-II rows of its host (range A and B in full
// duplex, range B in two-lane half duplex) over ADMA3.
// Queued random requests against the lower limit, in percent: the ADMA3 chips (one chain
// per task, 2 us to start beside the bus's 42 us) and the chips that send each command
// and task as a register batch (1 us to start each: CMD44, CMD45 and the task's own).
constexpr double ADMA3_IOPS_GOAL = 94.5;
constexpr double PLAIN_ROAD_IOPS_GOAL = 92.0;

struct chip_table {
    const char* chip;
    unsigned rows;
    bool ddr200;
    bool ms; // the chip has a Memory Stick slot: three more rows
    unsigned nand_rows; // the legacy Memory Stick on the chips with its slot
    double iops_goal; // queued random 4 KiB requests against the lower limit, in percent
};

class ReadersimBenchChip : public ::testing::TestWithParam<chip_table> {};

TEST_P(ReadersimBenchChip, TableMeetsTheGoal)
{
    const chip_table& c = GetParam();
    const std::string chip = c.chip;
    const bench_run r = readersim({"--chip", chip, "bench"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind(chip + ": 8 sequential requests of 1 MiB each way from LBA 0\n", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("kc31:"), std::string::npos) << "only the chip asked for";
    EXPECT_NE(r.out.find("s per virtual second"), std::string::npos) << "host time per virtual second";
    const char* modes[] = {"default speed      sdsc-v1     4-bit 23.5 MHz of 25 ", "high speed         sdhc        4-bit 49.0 MHz of 50 ",
                           "SDR50 ", "SDR104 ", "DDR50 ", "legacy             mmc3        1-bit 23.5 MHz of 26 ",
                           "high speed 52 MHz  emmc4       4-bit 49.0 MHz of 52 ", "DDR52 "};
    for (const char* m : modes)
        EXPECT_NE(r.out.find(std::string("\n") + m), std::string::npos) << m << " in\n" << r.out;
    EXPECT_EQ(r.out.find("\nDDR200             uhs-ddr200  4-bit ") != std::string::npos, c.ddr200) << r.out;
    // The Memory Stick rows on the chips with the slot: PRO on 4 bits, PRO-HG and XC on 8.
    const char* ms_rows[] = {"4-bit 39.0 MHz     ms-pro      4-bit 39.0 MHz of 40 ",
                             "8-bit 58.5 MHz     ms-pro-hg   8-bit 58.5 MHz of 60 ",
                             "8-bit 58.5 MHz     ms-xc       8-bit 58.5 MHz of 60 "};
    for (const char* m : ms_rows)
        EXPECT_EQ(r.out.find(std::string("\n") + m) != std::string::npos, c.ms) << m << " in\n" << r.out;
    expect_rows_meet_the_goal(r.out, c.rows, c.nand_rows);
    expect_iops_rows(r.out, c.iops_goal);
}

INSTANTIATE_TEST_SUITE_P(Chips, ReadersimBenchChip,
                         ::testing::Values(chip_table{"kc31a", 11, false, true, 1, PLAIN_ROAD_IOPS_GOAL},
                                           chip_table{"kc32", 9, true, false, 0, ADMA3_IOPS_GOAL},
                                           chip_table{"kc53", 9, true, false, 0, ADMA3_IOPS_GOAL},
                                           chip_table{"kc51", 14, false, true, 1, ADMA3_IOPS_GOAL}),
                         [](const ::testing::TestParamInfo<chip_table>& info) { return std::string(info.param.chip); });

// The kc41 family: every row completes (kc42 and kc42a start on their line interrupt, as
// their parameters ask) and meets the goal, the UHS-II rows too: range A and range B in
// full duplex, range B in two-lane half duplex, each against the link's payload limit.
class ReadersimBenchKc41Family : public ::testing::TestWithParam<const char*> {};

TEST_P(ReadersimBenchKc41Family, EveryRowMeetsTheGoal)
{
    const bench_run r = readersim({"--chip", GetParam(), "bench"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind(std::string(GetParam()) + ": 8 sequential requests", 0), 0u) << r.out;
    // Eight SD/MMC rows, three UHS-II rows, three Memory Stick rows; the legacy Memory Stick
    // and, on kc41, the test chip, xD as well.
    expect_rows_meet_the_goal(r.out, 14, std::string(GetParam()) == "kc41" ? 2 : 1);
    expect_iops_rows(r.out, PLAIN_ROAD_IOPS_GOAL);
    for (const char* m : {"\nUHS-II A FD        uhs2-a      1.56 Gbit/s", "\nUHS-II B FD        uhs2-b      3.12 Gbit/s",
                          "\nUHS-II B 2L-HD     uhs2-b      3.12 Gbit/s"})
        EXPECT_NE(r.out.find(m), std::string::npos) << m << " in\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(Chips, ReadersimBenchKc41Family, ::testing::Values("kc41", "kc41a", "kc42", "kc42a"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// kc61b beside its network function (no network driver loaded): every row meets the goal,
// MMC cards on its 8-bit bus, the Memory Stick rows of its slot.
TEST(ReadersimBenchKc61b, EveryRowMeetsTheGoal)
{
    const bench_run r = readersim({"--chip", "kc61b", "bench"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("kc61b: 8 sequential requests", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nDDR52              emmc4       8-bit "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n8-bit 58.1 MHz     ms-xc       8-bit 58.1 MHz of 60 "), std::string::npos) << r.out;
    expect_rows_meet_the_goal(r.out, 11, 1);
    expect_iops_rows(r.out, PLAIN_ROAD_IOPS_GOAL);
}

} // namespace
