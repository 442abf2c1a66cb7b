/*
 * Turns fuzz input into a misbehaving card: one part of the input alters the profile the card
 * model is built from, the others arm faults inside the model and list edits applied outside it.
 * Each command goes to the model first; the layer then notes its index, whether it was an
 * application command and how often that pair has been seen, and uses these to look up an edit.
 * Block reads are matched against the same notes, so they depend on the command issued last.
 */
#include "hostile_card.h"

#include <algorithm>

namespace fuzz {

using namespace hwsim::cards;
using hwsim::Nanoseconds;

namespace {

constexpr size_t kMostEdits = 32;

// The bytes of one register of the profile, by the input's choice.
std::pair<uint8_t*, size_t> register_bytes(CardProfile* p, size_t which)
{
    switch (which) {
    case 0:
        return {p->cid.data(), p->cid.size()};
    case 1:
        return {p->csd.data(), p->csd.size()};
    case 2:
        return {p->scr.data(), p->scr.size()};
    case 3:
        return {p->sd_status.data(), p->sd_status.size()};
    case 4:
        return {p->switch_status.data(), p->switch_status.size()};
    case 5:
        return {p->ext_csd.data(), p->ext_csd.size()};
    default:
        return {reinterpret_cast<uint8_t*>(&p->ocr), sizeof p->ocr};
    }
}

// Everything else a card declares about itself, within the ranges a card can have
// (timing stays as the card kind has it).
void edit_capabilities(CardProfile* p, Input& in)
{
    switch (in.pick(6)) {
    case 0:
        // Half of the choices force a width of 1; the others give 1 to 8, widths no bus uses among
        // them.
        p->max_width = in.pick(2) == 0 ? 1u : 1u + in.pick(8);
        break;
    case 1:
        p->max_clock_hz = in.u32();
        break;
    case 2:
        p->rca = in.u16();
        break;
    case 3:
        p->answers_cmd8 = !p->answers_cmd8;
        break;
    case 4:
        p->password = in.bytes(1 + in.pick(16));
        break;
    default:
        p->init_time = Nanoseconds(in.u16()) * 100'000; // up to 6.5 s
        break;
    }
}

} // namespace

HostileCard::HostileCard(const hwsim::Scheduler& clock, const CardProfile& profile) : card_(clock, profile) {}

CardProfile HostileCard::read_profile(Input& in)
{
    const std::vector<std::string>& names = builtin_profile_names();
    CardProfile p;
    builtin_profile(names[in.pick(names.size())], &p);
    const size_t edits = std::min<size_t>(in.u8(), kMostEdits);
    // Stops at the end of the input; otherwise the zeros read there would go on as edits that
    // clear the first byte of the CID.
    for (size_t n = 0; n < edits && !in.empty(); n++) {
        const size_t which = in.pick(8);
        if (which == 7) {
            edit_capabilities(&p, in);
            continue;
        }
        const auto [bytes, size] = register_bytes(&p, which);
        // The right side of an assignment is evaluated first, so the new value precedes its offset
        // in the input: 7F 12 00 on a 16-byte register puts 7F at 0x12 % 16 = 2.
        bytes[in.u16() % size] = in.u8();
    }
    // Most cards send registers with a good CRC; a flag keeps a broken one.
    if (!in.flag()) {
        seal_crc(p.cid);
        seal_crc(p.csd);
    }
    return p;
}

void HostileCard::read_faults(Input& in)
{
    const size_t count = in.pick(9);
    for (size_t n = 0; n < count && !in.empty(); n++) {
        Fault f;
        f.kind = FaultKind(in.pick(9));
        f.command = in.u8() & 63;
        f.app = in.flag();
        // Counted from 1, so the range is 1 to 256; a response edit instead takes 0 as every
        // occurrence.
        f.occurrence = 1 + in.u8();
        f.times = in.u8();
        f.phase = in.flag() ? FaultPhase::Data : FaultPhase::Command;
        f.block = in.u8();
        f.busy = in.flag() ? kForever : Nanoseconds(in.u16()) * 1000;
        card_.faults().add(f);
    }
}

void HostileCard::read_edits(Input& in)
{
    const size_t count = in.pick(9);
    for (size_t n = 0; n < count && !in.empty(); n++) {
        ResponseEdit e;
        e.command = in.u8() & 63;
        e.app = in.flag();
        e.occurrence = in.u8();
        e.data = in.flag();
        e.offset = in.u16();
        e.flip = in.u8();
        e.lost = in.pick(4) == 0;
        edits_.push_back(e);
    }
}

const ResponseEdit* HostileCard::edit_for(bool data) const
{
    // The first matching edit wins; later ones for the same frame have no effect.
    for (const ResponseEdit& e : edits_)
        if (e.data == data && e.command == last_command_ && e.app == last_app_ &&
            (e.occurrence == 0 || e.occurrence == last_occurrence_))
            return &e;
    return nullptr;
}

CommandResult HostileCard::command(uint8_t index, uint32_t argument)
{
    CommandResult r = card_.command(index, argument);
    last_command_ = index & 63;
    last_app_ = app_next_;
    last_occurrence_ = ++seen_[{last_command_, last_app_}];
    // Uses the model's own status, before any edit: a CMD55 whose answer is dropped below was
    // still accepted by the card, so the next command counts as an application command. That
    // command clears the flag again.
    app_next_ = last_command_ == 55 && !last_app_ && r.status == CommandStatus::Ok;
    const ResponseEdit* e = edit_for(false);
    if (e == nullptr)
        return r;
    if (e->lost) {
        r.status = CommandStatus::Timeout;
        r.length = 0;
    } else if (r.length != 0) {
        // The modulo keeps any offset inside the response: offset 9 in a 6-byte one alters byte 3.
        r.bytes[e->offset % r.length] ^= e->flip;
    }
    return r;
}

DataResult HostileCard::read_block(uint8_t* buf, size_t len)
{
    DataResult r = card_.read_block(buf, len);
    // Occurrences count commands, not blocks, so one edit hits each block read after a matching
    // multi-block command.
    const ResponseEdit* e = edit_for(true);
    if (e == nullptr || r.status != DataStatus::Ok)
        return r;
    if (e->lost)
        r.status = DataStatus::CrcError;
    else if (len != 0)
        buf[e->offset % len] ^= e->flip;
    return r;
}

} // namespace fuzz
