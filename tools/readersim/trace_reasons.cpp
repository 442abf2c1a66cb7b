/*
 * Turns the driver's trace into words for why a card failed identification. It takes the log from
 * the last card reset on, picks out the lines that record a failure location in an SD or MMC
 * source file, and looks up each routine or file in a table of phrases. The phrases are collected
 * together with the places they came from.
 */
#include "trace_reasons.h"

#include <sstream>
#include <vector>

namespace readersim {

namespace {

// What a failure in a routine (or, failing that, a source file) means for the user.
const struct {
    // Both kinds of name share this column; the ".cpp" ending keeps them apart.
    const char* place; // routine name, or source file name with ".cpp"
    const char* words;
} reasons[] = {
    {"sd_check_csd", "the card's CSD register (its size and speed) is unusable"},
    {"identification_failed", "the card did not complete SD identification"},
    {"mmc_failed", "nor did it answer as an MMC card"},
    {"sd_reset_card", "resetting the card did not help"},
    {"sd_reset_mmc_only", "resetting the card did not help"},
    {"sd_get_raw_scr", "the card's SCR register could not be read"},
    {"read_sd_status", "the card's SD status could not be read"},
    {"sd_update_lock_status", "the card's lock state could not be read"},
    {"sd_select_card", "the card did not answer its selection"},
    {"sd_switch.cpp", "switching the card's bus speed failed"},
    {"sd_tuning.cpp", "tuning the sampling point failed"},
    {"sd_phase_scan.cpp", "tuning the sampling point failed"},
    {"sd_voltage.cpp", "switching the signalling to 1.8 V failed"},
    {"sd_power.cpp", "powering the card failed"},
    {"mmc_cache.cpp", "the eMMC cache could not be set up"},
    {"sd_host_defaults.cpp", "the reader could not prepare the card's bus"},
    {"sd_command.cpp", "a command to the card failed"},
    {"sd_command_builders.cpp", "a command to the card failed"},
    {"sd_checks.cpp", "the card answered a command with an error"},
};

// The whole table is searched for the routine before the file is tried, so the closer explanation
// wins wherever its row stands: sd_select_card in sd_command.cpp gives the selection message, not
// the general one about a failed command.
std::string words_for(const std::string& routine, const std::string& file)
{
    for (const auto& r : reasons)
        if (routine == r.place)
            return r.words;
    for (const auto& r : reasons)
        if (file == r.place)
            return r.words;
    return "the card protocol failed";
}


} // namespace

std::string identification_failure(const std::string& log)
{
    // Searching from the end leaves out failures of earlier resets, such as those of a card that
    // was removed since.
    const size_t at = log.rfind("sd_reset_card : SD capability");
    if (at == std::string::npos)
        return "the driver never reset the card";
    TraceReasons reasons_found;
    std::istringstream lines(log.substr(at));
    for (std::string line; std::getline(lines, line);) {
        // A failure location reads "<function> : [<file>][<function>]:[<line>]".
        const size_t file = line.find(" : [");
        // A search that starts from npos finds nothing, so one missing separator carries through
        // to `end` and a single test below covers all three.
        const size_t mid = line.find("][", file);
        const size_t end = line.find("]:[", mid);
        if (file == std::string::npos || mid == std::string::npos || end == std::string::npos)
            continue;
        // The 4 is the length of " : [". In "f : [sd_power.cpp][g]:[12]", `file` is 1 and `mid` is
        // 17, which gives the 12 characters from position 5, "sd_power.cpp".
        const std::string source = line.substr(file + 4, mid - file - 4);
        // rfind with position 0 tests for a prefix; failures in other source files are passed
        // over.
        if (source.rfind("sd_", 0) != 0 && source.rfind("mmc_", 0) != 0)
            continue;
        const std::string routine = line.substr(mid + 2, end - mid - 2);
        reasons_found.add(words_for(routine, source), routine + " in " + source);
    }
    // A reset was logged, but no failure line from an SD or MMC file came after it.
    if (reasons_found.empty())
        return "the driver's trace records no failure";
    return reasons_found.text();
}

} // namespace readersim
