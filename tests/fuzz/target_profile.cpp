// Fuzz target: card profile files as readersim reads them (--card-profile). A profile
// the parser takes must be written back by format_profile to the same profile, and the
// card it describes then visits the started reader (identified, read, written, removed).
//
// Input: the file's text.
#include <cstdint>
#include <memory>
#include <string>

#include <hwsim/cards/profile.h>

#include "card_cycle.h"
#include "reader_host.h"

namespace {

void one_input(fuzz::Reader& reader, fuzz::Input& in)
{
    const std::vector<uint8_t> bytes = in.bytes(in.left());
    const std::string text(bytes.begin(), bytes.end());
    hwsim::cards::CardProfile profile;
    std::string why;
    if (!hwsim::cards::parse_profile(text, &profile, &why))
        return;
    hwsim::cards::CardProfile again;
    if (!hwsim::cards::parse_profile(hwsim::cards::format_profile(profile), &again, &why))
        fuzz::fail("a profile written by format_profile does not parse: " + why);
    if (!(again == profile))
        fuzz::fail("a profile written by format_profile reads back different");
    auto card = std::make_unique<hwsim::cards::SdCard>(reader.session.kernel().scheduler(), profile);
    fuzz::card_visit(reader, card.get());
}

} // namespace

fuzz::Target fuzz::target() { return {.run_input = one_input, .healthy = fuzz::child_present}; }
