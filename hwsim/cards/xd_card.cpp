#include "xd_card.h"

#include <algorithm>

namespace hwsim::cards {

namespace {

struct Geometry {
    uint8_t code;
    unsigned zones;
    unsigned pages;
};

constexpr Geometry kGeometries[] = {{0xE3, 1, 16}, {0xE5, 1, 16}, {0xE6, 1, 16}, {0x73, 1, 32}, {0x75, 2, 32},
                                    {0x76, 4, 32}, {0x79, 8, 32}, {0x71, 16, 32}, {0xDC, 32, 32}};

} // namespace

XdCard::XdCard(uint8_t dev_code) : dev_code_(dev_code)
{
    for (const Geometry& g : kGeometries)
        if (g.code == dev_code) {
            pages_ = g.pages;
            blocks_ = g.zones * 1024;
            fastest_timing_ = g.pages == 16 ? 1 : 0;
        }
    Page blank{};
    blank.data.fill(0xFF);
    blank.spare.fill(0xFF);
    pages_store_.assign(size_t(blocks_) * pages_, blank);
}

bool XdCard::tick()
{
    if (countdown_ != 0 && --countdown_ == 0) {
        dead_ = true;
        return false;
    }
    return true;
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
    const bool garbled = timing < fastest_timing_ || unstable_.count(timing);
    out[1] = garbled && (id_reads_++ % 2) ? uint8_t(dev_code_ ^ 1) : dev_code_;
    out[2] = 0xA5;
    out[3] = 0x40;
    return true;
}

bool XdCard::read_spare(uint32_t p, uint8_t spare[kSpare])
{
    if (!alive() || p >= pages_store_.size())
        return false;
    fault(kOpReadSpare); // only a removal applies
    if (!alive())
        return false;
    std::copy(pages_store_[p].spare.begin(), pages_store_[p].spare.end(), spare);
    return true;
}

bool XdCard::read_page(uint32_t p, uint8_t* data, uint8_t spare[kSpare])
{
    if (!alive() || p >= pages_store_.size())
        return false;
    const Fault* f = fault(kOpReadPage);
    if (!alive())
        return false;
    const Page& pg = pages_store_[p];
    std::copy(pg.data.begin(), pg.data.end(), data);
    std::copy(pg.spare.begin(), pg.spare.end(), spare);
    return !pg.torn && !(f != nullptr && f->kind == FaultKind::DataCrc);
}

bool XdCard::program(uint32_t p, const uint8_t* data, const uint8_t spare[kSpare])
{
    if (!alive() || p >= pages_store_.size())
        return false;
    const Fault* f = fault(kOpProgram);
    if (!alive())
        return false;
    Page& pg = page(p);
    const bool cut = !tick() || (f != nullptr && f->kind == FaultKind::CardError);
    if (pg.programmed)
        stats_.double_programs++;
    stats_.programs++;
    for (size_t i = 0; i < kPage; i++)
        pg.data[i] &= data[i];
    for (size_t i = 0; i < kSpare; i++)
        pg.spare[i] &= spare[i];
    pg.programmed = true;
    pg.torn = pg.torn || cut;
    return !cut;
}

bool XdCard::program_spare(uint32_t p, const uint8_t spare[kSpare])
{
    if (!alive() || p >= pages_store_.size())
        return false;
    const Fault* f = fault(kOpProgramSpare);
    if (!alive())
        return false;
    const bool cut = !tick() || (f != nullptr && f->kind == FaultKind::CardError);
    stats_.spare_programs++;
    Page& pg = page(p);
    for (size_t i = 0; i < kSpare; i++)
        pg.spare[i] &= spare[i];
    return !cut;
}

bool XdCard::erase(uint32_t block)
{
    if (!alive() || block >= blocks_)
        return false;
    const Fault* f = fault(kOpErase);
    if (!alive() || !tick() || (f != nullptr && f->kind == FaultKind::CardError))
        return false;
    if (pages_store_[size_t(block) * pages_].spare[1] != 0xFF)
        return false; // a bad block stays bad
    stats_.erases++;
    for (unsigned i = 0; i < pages_; i++) {
        Page& pg = page(block * pages_ + i);
        pg.data.fill(0xFF);
        pg.spare.fill(0xFF);
        pg.programmed = pg.torn = false;
    }
    return true;
}

void XdCard::mark_bad(uint32_t block)
{
    if (block < blocks_)
        page(block * pages_).spare[1] = 0x00;
}

} // namespace hwsim::cards
