// Why the card failed its identification, from Orlune's trace ring: each attempt of its
// card start ("sd_init_card ===>") traces the step that failed as "<step>: <error>"
// marked with X's; the last attempt's steps in words, followed by the steps themselves.
// A Memory Stick's start traces its failures in lines of their own: the last attempt's in
// words, with the source files that wrote them.
#include <sstream>
#include <vector>

#include "../trace_reasons.h"

namespace readersim {

namespace {

const struct {
    const char* step;
    const char* words;
} reasons[] = {
    {"sd_go_idle", "the card did not take its reset (CMD0)"},
    {"sd_send_op_cond", "the card did not finish its power-up (ACMD41, nor CMD1 as an MMC card)"},
    {"sd_all_send_cid", "the card did not send its identification (CID)"},
    {"sd_set_relative_addr", "the card took no address (CMD3)"},
    {"sd_send_csd", "the card's CSD register could not be read"},
    {"sd_decode_csd", "the card's CSD register (its size and speed) is unusable"},
    {"sd_select_card", "the card did not answer its selection"},
    {"sd_send_status", "the card's status could not be read"},
    {"sd_app_send_scr", "the card's SCR register could not be read"},
    {"sd_app_set_bus_width", "the card did not take the 4-bit bus"},
    {"sd_switch_current_limit", "the card did not take its current limit"},
    {"sd_switch_hs", "switching the card's bus speed failed"},
    {"sd_switch", "switching the card's bus speed failed"},
    {"sd30_tuning_sequence", "tuning the sampling point failed"},
    {"sd_set_blksize", "the card did not take 512-byte blocks"},
    {"sd_send_ext_csd", "the card's EXT_CSD register could not be read"},
    {"sd_mmc_check_bus", "the card failed the MMC bus width test"},
};

// Settings that refuse a card outright, as the attempt traces them, and the way round.
const struct {
    const char* line;
    const char* words;
} refusals[] = {
    {"sd->uSdExtDisableMmc == 1", "the reader's settings leave MMC cards out (--param uSdExtDisableMmc=0 lets it take them)"},
};

constexpr const char ATTEMPT[] = "sd_init_card ===>";
constexpr const char FAILURE_MARK[] = ", XXXXXXXX";


// A Memory Stick's start: each attempt powers the stick ("CARD_POWER: ") and traces its
// failures in lines of their own; their words.
const struct {
    const char* line;
    const char* words;
} ms_reasons[] = {
    {"Over Current", "the slot's over-current protection cut the stick's power"},
    {"card_reset, ", "resetting the stick failed"},
    {"not a card this driver takes", "the stick's type registers name no Memory Stick the driver takes"},
    {"MS Pro initial timeout", "the stick did not finish its start-up"},
    {"Media Error", "the stick reports a media error"},
    {"boot block geometry", "the legacy stick's boot block is unusable"},
    {"no boot block", "the legacy stick has no boot block"},
    {"legacy: ", "the legacy stick's tables could not be read"},
    {"TPC ", "a transfer to the stick failed"},
};

constexpr const char MS_ATTEMPT[] = "): CARD_POWER: ";

} // namespace

std::string ms_identification_failure(const std::string& log)
{
    const size_t at = log.rfind(MS_ATTEMPT);
    if (at == std::string::npos)
        return "the driver never powered the stick";
    TraceReasons found;
    std::istringstream lines(log.substr(at));
    for (std::string line; std::getline(lines, line);) {
        // "<file> (<line>): <text>"
        const size_t text = line.find("): ");
        if (text == std::string::npos)
            continue;
        const std::string file = line.substr(0, line.find(' '));
        for (const auto& r : ms_reasons)
            if (line.find(r.line, text) != std::string::npos) {
                found.add(r.words, file);
                break;
            }
    }
    return found.empty() ? "the driver's trace records no failed step" : found.text();
}

std::string identification_failure(const std::string& log)
{
    const size_t at = log.rfind(ATTEMPT);
    if (at == std::string::npos)
        return "the driver never started the card";
    for (const auto& r : refusals)
        if (log.find(r.line, at) != std::string::npos)
            return r.words;
    TraceReasons reasons_found;
    std::istringstream lines(log.substr(at));
    for (std::string line; std::getline(lines, line);) {
        // A line reads "<file> (<line>): <text>"; a failed step's text is
        // "<step>: <error>, XXXX...".
        const size_t text = line.find("): ");
        if (text == std::string::npos || line.find(FAILURE_MARK) == std::string::npos)
            continue;
        const std::string file = line.substr(0, line.find(' '));
        const size_t colon = line.find(':', text + 3);
        if (colon == std::string::npos)
            continue;
        const std::string step = line.substr(text + 3, colon - text - 3);
        for (const auto& r : reasons)
            if (step == r.step) {
                reasons_found.add(r.words, step + " in " + file);
            }
    }
    if (reasons_found.empty())
        return "the driver's trace records no failed step";
    return reasons_found.text();
}

} // namespace readersim
