// bench on the pq chips: every SD and MMC card kind, at the mode and clock Orlune chooses
// for it (pq10 moves its data one mapped page at a time; pq20 and pq50 by ADMA).
#include "../bench_table.h"

namespace readersim {

namespace {

const char* const cards[] = {"sdsc-v1", "sdhc", "uhs-sdr50", "uhs-sdr104", "uhs-ddr50", "mmc3", "emmc4"};

} // namespace

bool bench_chip(const std::string& chip, std::ostream& out, std::string* error)
{
    std::vector<bench_row_spec> rows;
    for (const char* card : cards)
        rows.push_back({card, nullptr, nullptr});
    return bench_table(chip, rows, out, error);
}

const char* bench_note() { return " DDR50 stays off with Orlune's default settings."; }

} // namespace readersim
