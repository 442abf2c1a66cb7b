/*
 * Serves the card's operations from a Media holding data and spare bytes, with a flag byte per
 * page for what the store cannot show. A page or block operation checks that the card answers and
 * the address exists, takes the fault armed for it, and only then touches the store. ID reads,
 * programs and erases count toward an armed power loss; page and spare reads do not. Programs go
 * through clear_bits(), so only erase() sets bits back to one.
 */
#include "xd_card.h"

#include <algorithm>

namespace hwsim::cards {

namespace {

struct Geometry {
    uint8_t code;
    unsigned zones;
    unsigned pages;
};

constexpr Geometry kGeometries[] = {{0xE3, 1, 16}, {0xE5, 1, 16}, {0xE6, 1, 16}, {0x73, 1, 32},
                                    {0x75, 2, 32}, {0x76, 4, 32}, {0x79, 8, 32}, {0x71, 16, 32},
                                    {0xDC, 32, 32}, {0xD3, 64, 32}, {0xD5, 128, 32}};
// The 32-page codes in order of size: 16 MB, 32 MB ... 2 GB.
constexpr uint8_t kSizedCodes[] = {0x73, 0x75, 0x76, 0x79, 0x71, 0xDC, 0xD3, 0xD5};
constexpr uint64_t kZoneBytes = 1024ull * 32 * nand::kData;

} // namespace

bool xd_code_for_capacity(uint64_t bytes, uint8_t* code)
{
    // The entries are single bytes, so sizeof is their count. 64 MB is 16 MB << 2 and picks entry
    // 2, 0x76; an unlisted size leaves `*code` untouched.
    for (size_t i = 0; i < sizeof kSizedCodes; i++)
        if (bytes == (kZoneBytes << i)) {
            *code = kSizedCodes[i];
            return true;
        }
    return false;
}

XdCard::XdCard(uint8_t dev_code, std::unique_ptr<Media> media)
    : dev_code_(dev_code), media_(media ? std::move(media) : std::make_unique<SparseMedia>(nand::kErased))
{
    for (const Geometry& g : kGeometries)
        if (g.code == dev_code) {
            pages_ = g.pages;
            blocks_ = g.zones * 1024;
            fastest_timing_ = g.pages == 16 ? 1 : 0;
        }
    // The size of this vector is also the page limit in_card() tests. Pages already filled in a
    // given Media start as not programmed.
    page_flags_.assign(size_t(blocks_) * pages_, 0);
}

bool XdCard::tick()
{
    // Zero means no loss is armed. With 3 armed, two operations pass and the third is cut; the
    // count then stays 0, so the card works on after power_cycle().
    if (countdown_ != 0 && --countdown_ == 0) {
        dead_ = true;
        return false;
    }
    return true;
}

bool XdCard::clear_bits(uint64_t offset, const uint8_t* bits, size_t len)
{
    uint8_t now[kPage];
    if (!media_->read(offset, now, len))
        return false;
    for (size_t i = 0; i < len; i++)
        now[i] &= bits[i];
    return media_->write(offset, now, len);
}

const Fault* XdCard::fault(Op op)
{
    const Fault* f = faults_.command_fault(op, false, faults_.count(op, false));
    if (f != nullptr && f->kind == FaultKind::Removal)
        present = false;
    return f;
}

bool XdCard::read_id(uint8_t command, unsigned timing, uint8_t out[4])
{
    if (!alive() || !tick())
        return false;
    fault(kOpReadId); // only a removal applies
    if (!alive())
        return false;
    if (command == 0x9A) {
        out[0] = out[1] = out[3] = 0;
        out[2] = 0xB5;
        return true;
    }
    out[0] = 0x98;
    // id_reads_ advances only on garbled reads: a card 0x73 answers 0x73, 0x72, 0x73, so one read
    // alone does not reveal a bad timing.
    const bool garbled = timing < fastest_timing_ || unstable_.count(timing);
    out[1] = garbled && (id_reads_++ % 2) ? uint8_t(dev_code_ ^ 1) : dev_code_;
    out[2] = 0xA5;
    out[3] = 0x40;
    return true;
}

bool XdCard::read_spare(uint32_t p, uint8_t spare[kSpare])
{
    if (!alive() || !in_card(p))
        return false;
    fault(kOpReadSpare); // only a removal applies
    return alive() && media_->read(nand::spare_offset(p), spare, kSpare);
}

bool XdCard::read_page(uint32_t p, uint8_t* data, uint8_t spare[kSpare])
{
    if (!alive() || !in_card(p))
        return false;
    const Fault* f = fault(kOpReadPage);
    if (!alive())
        return false;
    const bool read = media_->read(nand::data_offset(p), data, kPage) &&
                      media_->read(nand::spare_offset(p), spare, kSpare);
    return read && !(page_flags_[p] & kTorn) && !(f != nullptr && f->kind == FaultKind::DataCrc);
}

// Each program or erase is a whole command: its result is in the store when it ends.
bool XdCard::program(uint32_t p, const uint8_t* data, const uint8_t spare[kSpare])
{
    if (!alive() || !in_card(p))
        return false;
    const Fault* f = fault(kOpProgram);
    if (!alive())
        return false;
    // tick() comes first so that a program failing by CardError still counts toward the power
    // loss. A cut does not return here, because the bits sent must still reach the store.
    const bool cut = !tick() || (f != nullptr && f->kind == FaultKind::CardError);
    if (page_flags_[p] & kProgrammed)
        stats_.double_programs++;
    stats_.programs++;
    const bool stored = clear_bits(nand::data_offset(p), data, kPage) &&
                        clear_bits(nand::spare_offset(p), spare, kSpare) && media_->flush();
    // Flags only accumulate here: programming a torn page again leaves it torn until erase().
    page_flags_[p] |= kProgrammed | (cut ? kTorn : 0);
    return stored && !cut;
}

bool XdCard::program_spare(uint32_t p, const uint8_t spare[kSpare])
{
    if (!alive() || !in_card(p))
        return false;
    const Fault* f = fault(kOpProgramSpare);
    if (!alive())
        return false;
    const bool cut = !tick() || (f != nullptr && f->kind == FaultKind::CardError);
    stats_.spare_programs++;
    const bool stored = clear_bits(nand::spare_offset(p), spare, kSpare) && media_->flush();
    return stored && !cut;
}

bool XdCard::erase(uint32_t block)
{
    if (!alive() || block >= blocks_)
        return false;
    const Fault* f = fault(kOpErase);
    if (!alive() || !tick() || (f != nullptr && f->kind == FaultKind::CardError))
        return false;
    const uint32_t first = block * pages_;
    uint8_t spare[kSpare];
    // Byte 1 of the first page's spare marks the block; any value but 0xFF refuses the erase. The
    // attempt has already counted toward the power loss, but not in the statistics.
    if (!media_->read(nand::spare_offset(first), spare, kSpare) || spare[1] != 0xFF)
        return false; // a bad block stays bad
    stats_.erases++;
    std::fill(page_flags_.begin() + first, page_flags_.begin() + first + pages_, 0);
    return media_->fill(nand::data_offset(first), nand::media_bytes(pages_), nand::kErased) && media_->flush();
}

void XdCard::mark_bad(uint32_t block)
{
    // ANDing with 0xFF changes nothing, so just byte 1, the one erase() tests, goes to 0.
    static constexpr uint8_t kBad[kSpare] = {0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (block < blocks_ && clear_bits(nand::spare_offset(block * pages_), kBad, kSpare))
        media_->flush();
}

} // namespace hwsim::cards
