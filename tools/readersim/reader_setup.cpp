#include "reader_setup.h"

#include <algorithm>

#include <hwsim/cards/ms_profile.h>

#include "nand_cards.h"
#include "params.h"

namespace readersim {

namespace {

// Why the chip cannot serve an SD card and a Memory Stick together, each on its own disk.
constexpr const char* ONE_LUN = "keeps its SD card and Memory Stick on one LUN (its LUN map gives no LUN of its own to "
                                "each card class)";
constexpr const char* ONE_SLOT = "serves one slot at a time (with both cards seated it takes the Memory Stick)";

const struct {
    const char* name;
    hwsim::kc::ChipId id;
    uint16_t device_id;
    bool ms_slot;         // the chip has a Memory Stick slot
    const char* one_card; // why two cards cannot serve together (null: each has its LUN)
} chips[] = {{"kc31", hwsim::kc::ChipId::kc31, ids::KC31_DEVICE_ID, true, nullptr},
             {"kc31a", hwsim::kc::ChipId::kc31a, ids::KC31A_DEVICE_ID, true, nullptr},
             {"kc32", hwsim::kc::ChipId::kc32, ids::KC32_DEVICE_ID, false, nullptr},
             {"kc53", hwsim::kc::ChipId::kc53, ids::KC53_DEVICE_ID, false, nullptr},
             {"kc41", hwsim::kc::ChipId::kc41, ids::KC41_DEVICE_ID, true, nullptr},
             {"kc41a", hwsim::kc::ChipId::kc41a, ids::KC41A_DEVICE_ID, true, nullptr},
             {"kc42", hwsim::kc::ChipId::kc42, ids::KC42_DEVICE_ID, true, ONE_LUN},
             {"kc42a", hwsim::kc::ChipId::kc42a, ids::KC42A_DEVICE_ID, true, ONE_LUN},
             {"kc51", hwsim::kc::ChipId::kc51, ids::KC51_DEVICE_ID, true, ONE_LUN},
             {"kc61b", hwsim::kc::ChipId::kc61b, ids::KC61B_DEVICE_ID, true, ONE_SLOT}};

bool chip_of(const std::string& name, ReaderSetup* out)
{
    for (const auto& c : chips)
        if (name == c.name) {
            out->chip = c.id;
            out->chip_name = c.name;
            out->device_id = c.device_id;
            return true;
        }
    return false;
}

bool take_params(const Options& o, ReaderSetup* out, std::string* error)
{
    for (Param p : o.params) {
        if (!parameter_name(out->device_id, p.name, &p.name)) {
            *error = "--param: the driver reads no value \"" + p.name + "\" for " + o.chip;
            return false;
        }
        out->params.push_back(p);
    }
    return true;
}

// The LUNs the set-up gives, known before the reader starts: LUN 1 only for a Memory
// Stick beside an SD card, on a chip that gives each its own LUN. A layout the command line
// sets itself is the driver's to judge.
bool check_luns(const Options& o, const ReaderSetup& setup, bool layout_given, std::string* error)
{
    const bool two_cards = setup.ms && setup.sd_seated;
    const char* one_card = nullptr;
    for (const auto& c : chips)
        if (o.chip == c.name)
            one_card = c.one_card;
    if (two_cards && one_card != nullptr && !layout_given) {
        *error = "the " + o.chip + " " + one_card + ", so the two cannot serve together: seat one of them";
        return false;
    }
    if (o.lun > (two_cards ? 1u : 0u) && !layout_given) {
        *error = "--lun " + std::to_string(o.lun) + ": this set-up has " +
                 (two_cards ? "LUNs 0 and 1" : "one card, on LUN 0 (LUN 1 is a Memory Stick's beside an SD card, --ms)");
        return false;
    }
    return true;
}

} // namespace

bool chip_has_ms_slot(const std::string& chip)
{
    for (const auto& c : chips)
        if (chip == c.name)
            return c.ms_slot;
    return false;
}

std::vector<std::string> chip_names()
{
    std::vector<std::string> names;
    for (const auto& c : chips)
        names.push_back(c.name);
    return names;
}

std::string chip_list()
{
    std::string text;
    const size_t count = sizeof chips / sizeof chips[0];
    for (size_t i = 0; i < count; ++i)
        text += std::string(i == 0 ? "" : i + 1 == count ? " or " : ", ") + chips[i].name;
    return text;
}

const char* setup_options_usage()
{
    return "[--card-profile FILE] [--ms KIND] [--lun N] [--param NAME=VALUE]...";
}

std::string kinds_usage()
{
    std::string text = "Memory Stick kinds (--card alone in its slot, or --ms beside the SD card of --card,\n"
                       "each on its own LUN; --lun picks the disk the commands address):";
    for (const std::string& n : hwsim::cards::builtin_ms_profile_names())
        text += " " + n;
    text += "\nraw NAND kinds (--card alone in its slot, contents in memory; xd on Tavrel's test chip,\n"
            "--chip kc41):";
    for (const std::string& n : nand_card_kinds())
        text += " " + n;
    return text + "\n";
}

bool make_reader_setup(const Options& o, ReaderSetup* out, std::string* error, std::string* notice)
{
    out->laptop = o.machine == "laptop";
    if (o.chip.rfind("pq", 0) == 0) {
        *error = "chip \"" + o.chip +
                 "\" is a pq reader, which Orlune drives; this readersim runs Tavrel (" + chip_list() + ")";
        return false;
    }
    if (!chip_of(o.chip, out)) {
        *error = "unknown chip \"" + o.chip + "\" (" + chip_list() + ")";
        return false;
    }
    if (!take_params(o, out, error))
        return false;
    if (o.card == "xd" && out->chip != hwsim::kc::ChipId::kc41) {
        *error = "no supported chip exposes xD: --card xd runs on the test chip, --chip kc41 with its xD slot on";
        return false;
    }
    if (o.card == "ms-legacy" && !chip_has_ms_slot(o.chip)) {
        *error = "the " + o.chip + " has no Memory Stick slot";
        return false;
    }
    // The SD card model stays out of its slot. Tavrel's capacity of the 32 MB cards: the
    // legacy Memory Stick's from its boot block's effective blocks, xD's 64 000 sectors.
    if (is_nand_card(o.card))
        return hwsim::cards::builtin_profile("sdhc", &out->profile) &&
               make_nand_card_setup(o, o.card == "xd" ? 64000 : 63424, out, error);
    if (!make_card_setup(o, out, error, notice))
        return false;
    if (out->ms && !chip_has_ms_slot(o.chip)) {
        *error = "the " + o.chip + " has no Memory Stick slot";
        return false;
    }
    // An SD card and a Memory Stick together: each on its own LUN, unless the command line
    // sets the layout itself.
    const bool layout_given = std::any_of(out->params.begin(), out->params.end(),
                                          [](const Param& p) { return p.name == "VendorLunMode"; });
    if (!check_luns(o, *out, layout_given, error))
        return false;
    if (out->ms && out->sd_seated && !layout_given)
        out->params.push_back({"VendorLunMode", 1});
    return true;
}

} // namespace readersim
