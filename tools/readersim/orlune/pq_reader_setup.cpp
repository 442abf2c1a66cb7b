// The reader of a 32-bit readersim command line: a pq chip and Orlune's settings (the
// --param values, written into the reader's device key); the card is the shared part's,
// an SD card or a Memory Stick (PRO family or legacy) alone in its slot.
#include <algorithm>

#include <hwsim/cards/ms_profile.h>

#include "orlune/frame/ext_settings.h"

#include "../nand_cards.h"
#include "../reader_setup.h"
#include "pq_chips.h"

namespace readersim {

namespace {

std::string lower(std::string text)
{
    for (char& c : text)
        c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

// The driver's spelling of `name` when it is one of the numbers Orlune reads from the
// reader's key (registry names ignore case); false otherwise. Its texts and INQUIRY
// blocks are no REG_DWORD, which is all --param writes.
bool setting_name(const std::string& name, std::string* spelling)
{
    for (ULONG i = 0; PCWSTR n = ext_number_name(i); ++i) {
        std::string narrow;
        for (; *n != 0; ++n)
            narrow += char(*n);
        if (lower(narrow) == lower(name)) {
            *spelling = narrow;
            return true;
        }
    }
    return false;
}

} // namespace

const std::vector<PqChip>& pq_chips()
{
    static const std::vector<PqChip> chips = {
        {"pq10", hwsim::pq::kPq10}, {"pq20", hwsim::pq::kPq20}, {"pq50", hwsim::pq::kPq50C8}};
    return chips;
}

const PqChip* pq_chip(const std::string& name)
{
    for (const PqChip& c : pq_chips())
        if (name == c.name)
            return &c;
    return nullptr;
}

std::vector<std::string> chip_names()
{
    std::vector<std::string> names;
    for (const PqChip& c : pq_chips())
        names.push_back(c.name);
    return names;
}

std::string chip_list()
{
    std::string text;
    const std::vector<PqChip>& chips = pq_chips();
    for (size_t i = 0; i < chips.size(); ++i)
        text += std::string(i == 0 ? "" : i + 1 == chips.size() ? " or " : ", ") + chips[i].name;
    return text;
}

const char* setup_options_usage() { return "[--card-profile FILE] [--param NAME=VALUE]..."; }

// Every pq chip has one SD slot and one Memory Stick slot, and seats one card at a time.
std::string kinds_usage()
{
    std::string text = "Memory Stick kinds (--card, alone in its slot):";
    for (const std::string& n : hwsim::cards::builtin_ms_profile_names())
        text += " " + n;
    text += " ms-legacy\n";
    return text;
}

bool make_reader_setup(const Options& given, ReaderSetup* out, std::string* error, std::string* notice)
{
    // Without --chip the 32-bit tool runs a pq20; a chip named by the caller
    // itself (the bench's rows) stands.
    Options o = given;
    if (std::find(o.given.begin(), o.given.end(), "--chip") == o.given.end() && o.chip == Options{}.chip)
        o.chip = "pq20";
    if (o.chip.rfind("kc", 0) == 0) {
        *error = "chip \"" + o.chip + "\" is a kc reader, which Tavrel drives; this 32-bit readersim runs Orlune (" +
                 chip_list() + ")";
        return false;
    }
    if (pq_chip(o.chip) == nullptr) {
        *error = "unknown chip \"" + o.chip + "\" (" + chip_list() + ")";
        return false;
    }
    out->chip_name = o.chip;
    out->direct_pass_through = true;
    for (const Param& p : o.params) {
        std::string spelling;
        if (!setting_name(p.name, &spelling)) {
            *error = "--param: the driver reads no value \"" + p.name + "\" for " + o.chip;
            return false;
        }
        out->params.push_back({spelling, p.value});
    }
    // Every pq chip has a Memory Stick slot: a Memory Stick, PRO family or legacy, goes in
    // alone (one card, one child disk); none has an xD slot.
    if (o.card == "xd") {
        *error = "the " + o.chip + " has no xD slot (--card xd runs on Tavrel's test chip)";
        return false;
    }
    // Orlune's capacity of the 32 MB legacy card: 1790 logical blocks of 32 pages.
    if (is_nand_card(o.card))
        return hwsim::cards::builtin_profile("sdhc", &out->profile) && make_nand_card_setup(o, 57280, out, error);
    out->laptop = o.machine == "laptop";
    if (!make_card_setup(o, out, error, notice))
        return false;
    if (out->ms && out->sd_seated) {
        *error = "--ms: this readersim seats one card in the " + o.chip + "; --card " + o.ms + " seats the Memory Stick alone";
        return false;
    }
    return true;
}

} // namespace readersim
