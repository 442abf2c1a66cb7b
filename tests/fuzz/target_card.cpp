// Fuzz target: a hostile or broken card. Each input is a card: a built-in kind whose
// registers (OCR, CID, CSD, SCR, SD status, switch status, EXT_CSD) and declared
// capabilities the input edits, faults armed on its commands (no response, CRC errors,
// busy that may never end, removal and power loss in the middle of a command or a
// block), and changes to the responses and blocks it sends. The card is inserted into
// the started reader, identified, read and written as a file system would, and removed.
//
// Input: the profile, the faults and the response edits (hostile_card.cpp), then u8 when
// the card is pulled, in tenths of a virtual second after its insertion (0: once the driver
// has it ready, or has given up on it, and it has been read and written).
#include <cstdint>
#include <memory>

#include "card_cycle.h"
#include "hostile_card.h"
#include "reader_host.h"

namespace {

void one_input(fuzz::Reader& reader, fuzz::Input& in)
{
    const hwsim::cards::CardProfile profile = fuzz::HostileCard::read_profile(in);
    auto card = std::make_unique<fuzz::HostileCard>(reader.session.kernel().scheduler(), profile);
    card->read_faults(in);
    card->read_edits(in);
    fuzz::card_visit(reader, card.get(), ULONG(in.u8()) * 100);
}

} // namespace

fuzz::Target fuzz::target() { return {.run_input = one_input, .healthy = fuzz::child_present}; }
