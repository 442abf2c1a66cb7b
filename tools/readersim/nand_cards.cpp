#include "nand_cards.h"

#include <cstdio>

#include "reader_setup.h"
#include "session.h"

namespace readersim {

namespace {

constexpr uint8_t XD_DEVICE_CODE = 0x75; // 32 MB: two zones

const struct {
    const char* kind;
    uint64_t sectors; // as the driver reports them
    const char* text;
} kinds[] = {{"ms-legacy", 63424, "legacy Memory Stick, 32 MB"},
             {"xd", 64000, "xD, 32 MB (device code 0x75), on the test chip"}};

} // namespace

bool is_nand_card(const std::string& kind)
{
    for (const auto& k : kinds)
        if (kind == k.kind)
            return true;
    return false;
}

uint64_t nand_card_sectors(const std::string& kind)
{
    for (const auto& k : kinds)
        if (kind == k.kind)
            return k.sectors;
    return 0;
}

bool make_nand_card_setup(const Options& o, ReaderSetup* out, std::string* error)
{
    if (!o.image.empty() || o.size != 0 || !o.card_profile.empty()) {
        *error = "--card " + o.card + " keeps its contents in memory: --image, --size and --card-profile go with SD cards";
        return false;
    }
    if (o.card == "xd" && out->chip != hwsim::kc::ChipId::kc41) {
        *error = "no supported chip exposes xD: --card xd runs on the test chip, --chip kc41 with its xD slot on";
        return false;
    }
    if (o.card == "ms-legacy" && !hwsim::kc::profile(out->chip).ms) {
        *error = "the " + o.chip + " has no Memory Stick slot";
        return false;
    }
    out->nand_card = o.card;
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

void NandCard::insert(hwsim::kc::Chip& chip)
{
    if (xd_)
        chip.insert_xd(xd_.get());
    else
        chip.insert_ms(ms_.get());
}

void NandCard::remove(hwsim::kc::Chip& chip)
{
    if (xd_)
        chip.remove_xd();
    else
        chip.remove_ms();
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

NandCard::Rates NandCard::rates() const
{
    using hwsim::kc::XdSlot;
    const double bus = xd_ ? 1e9 / double(XdSlot::kByte) : double(ms_->bus_clock_hz()) * ms_->bus_width() / 8;
    const double page_bus_ns = 512e9 / bus;
    const double read_ns = xd_ ? double(XdSlot::kPageRead) : double(ms_->profile().page_read);
    const double program_ns = xd_ ? double(XdSlot::kProgram) : double(ms_->profile().page_program);
    const double erase_ns = xd_ ? double(XdSlot::kErase) : double(ms_->profile().block_erase);
    const double pages = xd_ ? xd_->pages_per_block() : ms_->profile().pages_per_block;
    // A page goes over the bus after (reads) or before (programs) the card's own time; a
    // block of programs costs one erase (its old block's).
    return {bus, 512e9 / (read_ns + page_bus_ns), 512e9 * pages / (pages * (program_ns + page_bus_ns) + erase_ns)};
}

std::string NandCard::description() const
{
    for (const auto& k : kinds)
        if (kind_ == k.kind)
            return k.text;
    return kind_;
}

} // namespace readersim
