#include "nand_cards.h"

#include <cstdio>

#include "reader_setup.h"
#include "session.h"

namespace readersim {

namespace {

constexpr uint8_t XD_DEVICE_CODE = 0x75; // 32 MB: two zones

const struct {
    const char* kind;
    const char* text;
} kinds[] = {{"ms-legacy", "legacy Memory Stick, 32 MB"}, {"xd", "xD, 32 MB (device code 0x75), on the test chip"}};

} // namespace

bool is_nand_card(const std::string& kind)
{
    for (const auto& k : kinds)
        if (kind == k.kind)
            return true;
    return false;
}

std::vector<std::string> nand_card_kinds()
{
    std::vector<std::string> names;
    for (const auto& k : kinds)
        names.push_back(k.kind);
    return names;
}

bool make_nand_card_setup(const Options& o, uint64_t sectors, ReaderSetup* out, std::string* error)
{
    if (!o.image.empty() || o.size != 0 || !o.card_profile.empty()) {
        *error = "--card " + o.card + " keeps its contents in memory: --image, --size and --card-profile go with SD cards";
        return false;
    }
    out->nand_card = o.card;
    out->nand_sectors = sectors;
    out->sd_seated = false;
    return true;
}

bool nand_card_fits(const std::string& kind, const std::string& chip)
{
    Options o;
    o.chip = chip;
    o.card = kind;
    ReaderSetup setup;
    std::string error, notice;
    return make_reader_setup(o, &setup, &error, &notice);
}

NandCard::NandCard(const std::string& kind, hwsim::Scheduler& clock) : kind_(kind)
{
    if (kind == "xd") {
        xd_ = std::make_unique<hwsim::cards::XdCard>(XD_DEVICE_CODE);
        return;
    }
    hwsim::cards::MsLegacyProfile p;
    hwsim::cards::builtin_ms_legacy_profile(kind, &p);
    ms_ = std::make_unique<hwsim::cards::MsLegacyCard>(p, clock);
}

std::string NandCard::bus_text() const
{
    // The xD slot's byte bus: one byte a cycle on 8 lines.
    const unsigned width = xd_ ? 8 : ms_->bus_width();
    const double hz = xd_ ? 1e9 / double(hwsim::kc::XdSlot::kByte) : ms_->bus_clock_hz();
    char text[64];
    std::snprintf(text, sizeof text, "%u-bit %.1f MHz", width, hz / 1e6);
    return text;
}

// The xD slot moves the address (5 bytes), the page and its spare per program or read; a
// spare-only program moves the address and the spare. The bench's first touch gave every
// logical block of its run a block of its own, so a write replaces whole blocks: the new
// block's page programs, then the old block's superseded mark (a spare-only program) and
// its erase.
NandCard::Rates NandCard::xd_rates() const
{
    using hwsim::kc::XdSlot;
    const double page_bytes = 5 + hwsim::cards::XdCard::kPage + hwsim::cards::XdCard::kSpare;
    const double read_ns = double(XdSlot::kPageRead) + page_bytes * double(XdSlot::kByte);
    const double program_ns = double(XdSlot::kProgram) + page_bytes * double(XdSlot::kByte);
    const double mark_ns = double(XdSlot::kProgram) + (5 + hwsim::cards::XdCard::kSpare) * double(XdSlot::kByte);
    const double erase_ns = double(XdSlot::kErase) + 4 * double(XdSlot::kByte);
    const double pages = xd_->pages_per_block();
    return {1e9 / double(XdSlot::kByte), 512e9 / read_ns, 512e9 * pages / (pages * program_ns + mark_ns + erase_ns)};
}

// A legacy Memory Stick: a block read starts with its parameters (WRITE_REG, SET_CMD) and
// the first page's extra data (whose copy bits say whether the block may be read out), then
// each page's read time, its INT and its transfer. A write replaces a block: the old block's
// update-status flag, the new block's parameters and pages (each transfer, program and
// INT), and the old block's erase.
NandCard::Rates NandCard::ms_rates() const
{
    const hwsim::cards::MsLegacyProfile& p = ms_->profile();
    const double tpc_int = double(ms_->bus_time(1));
    const double command = double(ms_->bus_time(6)) + tpc_int; // the parameter block and SET_CMD
    const double page_bus = double(ms_->bus_time(512)) + tpc_int;
    const double pages = p.pages_per_block;
    const double extra = command + double(p.page_read) + double(ms_->bus_time(9)) + tpc_int;
    const double read_block = extra + command + pages * (double(p.page_read) + page_bus);
    const double flag = command + double(p.page_program);
    const double write_block =
        flag + command + pages * (page_bus + double(p.page_program)) + command + double(p.block_erase);
    return {double(ms_->bus_clock_hz()) * ms_->bus_width() / 8, 512e9 * pages / read_block,
            512e9 * pages / write_block};
}

NandCard::Rates NandCard::rates() const { return xd_ ? xd_rates() : ms_rates(); }

std::string NandCard::description() const
{
    for (const auto& k : kinds)
        if (kind_ == k.kind)
            return k.text;
    return kind_;
}

} // namespace readersim
