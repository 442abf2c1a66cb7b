// bench on the pq chips: every SD and MMC card kind, at the mode and clock Orlune chooses
// for it (pq10 moves its data one mapped page at a time; pq20 and pq50 by ADMA), and the
// Memory Sticks.
#include <hwsim/cards/ms_profile.h>

#include "../bench_random.h"
#include "../bench_table.h"

namespace readersim {

namespace {

// No DDR50 row: Orlune's default settings leave DDR50 off, and a DDR50 card would only
// repeat the SDR50 row.
const char* const cards[] = {"sdsc-v1", "sdhc", "uhs-sdr50", "uhs-sdr104", "mmc3", "emmc4"};

} // namespace

bool bench_chip(const std::string& chip, std::ostream& out, std::string* error)
{
    std::vector<bench_row_spec> rows;
    for (const char* card : cards)
        rows.push_back({card, nullptr, nullptr});
    // The Memory Stick family and the legacy Memory Stick, each alone in the slot every pq
    // chip has.
    for (const std::string& ms : hwsim::cards::builtin_ms_profile_names())
        rows.push_back({ms.c_str(), nullptr, nullptr}); // the names live as long as the program
    rows.push_back({"ms-legacy", nullptr, nullptr});
    return bench_table(chip, rows, out, error) && bench_random_iops(chip, out, error);
}

// Orlune does not queue SD commands: its random rows are the plain ones.
bool queueing_settings(ReaderSetup*) { return false; }
bool reader_queues(Session&) { return false; }

const char* bench_note()
{
    return " Orlune's default settings leave DDR50 off:\n"
           "no row measures it. Memory Stick rows (ms-*): the bus moves a 512-byte page at the width and clock the\n"
           "driver chose (after \"of\": the card's highest clock); card: its own page read or program time.\n"
           "The legacy Memory Stick row (ms-legacy): bus: the card's bus; card: the work its format requires,\n"
           "page reads with their transfers, whole blocks replaced (the old block flagged, then erased). It\n"
           "is timed once one sector of every block its run covers was read, as on every driver: tables built\n"
           "at a segment's first access are a one-time mount cost (Orlune builds them all at identification).";
}

} // namespace readersim
