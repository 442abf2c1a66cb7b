/*
 * Reads what the driver recorded about the card it identified and puts it into words. The public
 * functions first find out which kind of card the session addresses, then fetch its record through
 * ready_sd or ready_ms, which give null until the driver has marked the card ready. A null there
 * becomes an empty string or false, so callers can ask at any time. Names come from the driver's
 * own type bits, while a Memory Stick's width and clock come from the card model's bus.
 */
#include "card_info.h"

#include "session.h"

#include <cstdio>

#include "tavrel/core/cards/ms.h"
#include "tavrel/core/cards/sd.h"
#include "tavrel/core/cm.h"
#include "tavrel/core/cr.h"
#include "tavrel/frame/dispatch.h"
#include "tavrel/frame/kernel_helpers.h"


namespace readersim {

namespace {

// The result points into the driver's own card record, so it is read at once and not kept across a
// removal.
const sd_card* ready_sd(cr* c)
{
    card* sd = c != nullptr ? cm_get_card(c->cm, CARD_CLASS_SD) : nullptr;
    if (sd == nullptr || !card_test_flag(sd, CARD_READY))
        return nullptr;
    return static_cast<const sd_card*>(sd->extra);
}

const ms_card* ready_ms(cr* c)
{
    card* ms = c != nullptr ? cm_get_card(c->cm, CARD_CLASS_MS) : nullptr;
    if (ms == nullptr || !card_test_flag(ms, CARD_READY))
        return nullptr;
    return static_cast<const ms_card*>(ms->extra);
}

// The Memory Stick's family and the bus the driver chose: "Memory Stick XC", "8-bit".
std::string ms_kind(const ms_card* ms)
{
    // The XC bit is tested first, so a stick with both bits set is named XC.
    const char* family = (ms->ms_type & MS_TYPE_XC) ? "Memory Stick XC"
                         : (ms->ms_type & MS_TYPE_8BIT_CAP) ? "Memory Stick PRO-HG"
                                                            : "Memory Stick PRO";
    return family;
}

// The driver keeps SDHC and SDXC apart only by size: above 32 GiB it is SDXC.
const char* sd_kind(const sd_card* sd)
{
    // 64 << 20 is 67,108,864 sectors, which at 512 bytes is 32 GiB. The comparison below is
    // strict, so a card of exactly that size is still SDHC.
    constexpr ULONGLONG SDHC_MAX_SECTORS = 64ull << 20;
    if (sd->sd_type & SD_TYPE_MMC)
        return (sd->sd_type & SD_TYPE_MMC_SECTOR) ? "MMC (sector mode)" : "MMC";
    if (sd->capacity_type & SD_CAP_UC)
        return "SDUC";
    if (sd->capacity_type & SD_CAP_HCXC)
        return sd->capacity > SDHC_MAX_SECTORS ? "SDXC" : "SDHC";
    return "SDSC";
}

// The speed bits, tested with the MMC bit as the protocol tests them.
const char* speed(ULONG t)
{
    const bool mmc = (t & SD_TYPE_MMC) != 0;
    static const struct {
        ULONG bit;
        bool mmc;
        const char* name;
    } modes[] = {
        {SD_TYPE_SDR104, false, "SDR104"},       {SD_TYPE_DDR200, false, "DDR200"},
        {SD_TYPE_DDR50, false, "DDR50"},         {SD_TYPE_SDR50, false, "SDR50"},
        {SD_TYPE_HS, false, "high speed"},       {SD_TYPE_MMC_HS200, true, "HS200"},
        {SD_TYPE_MMC_DDR52, true, "DDR52"},      {SD_TYPE_MMC_HS52, true, "high speed 52 MHz"},
        {SD_TYPE_MMC_HS26, true, "high speed 26 MHz"},
    };
    // The table's order is the priority: with both the high speed and SDR50 bits set, SDR50 is
    // found first. No match means that no faster mode was chosen.
    for (const auto& m : modes)
        if (m.mmc == mmc && (t & m.bit))
            return m.name;
    return mmc ? "legacy" : "default speed";
}

// A card on the UHS-II link: its speed range (bits 7:6 of the range the driver set: A to D)
// and duplex.
const char* uhs2_mode(const sd_card* sd)
{
    static const char* const modes[4][2] = {{"UHS-II A FD", "UHS-II A 2L-HD"},
                                            {"UHS-II B FD", "UHS-II B 2L-HD"},
                                            {"UHS-II C FD", "UHS-II C 2L-HD"},
                                            {"UHS-II D FD", "UHS-II D 2L-HD"}};
    const bool hd = sd->sd40_duplex == 0x40;
    // A range of 0x40 shifts down to 1, which is row B; with duplex 0x40 as well the name is
    // "UHS-II B 2L-HD". The mask keeps the index within the four rows.
    return modes[(sd->sd40.speed_range >> 6) & 0x03][hd ? 1 : 0];
}

const char* mode_of(const sd_card* sd)
{
    // The SD40 bit counts only while the MMC bit is clear; with both set the card is named by
    // speed(). uhs2_lanes makes the same test, and the two must agree.
    return (sd->sd_type & (SD_TYPE_SD40 | SD_TYPE_MMC)) == SD_TYPE_SD40 ? uhs2_mode(sd) : speed(sd->sd_type);
}

} // namespace

std::string mode_name(Session& s)
{
    if (s.addresses_ms()) {
        const ms_card* ms = ready_ms(s.core());
        return ms != nullptr ? ms_mode_text(s.bus_conditions()) : "";
    }
    const sd_card* sd = ready_sd(s.core());
    return sd != nullptr ? mode_of(sd) : "";
}

// On false `*lanes` is left untouched, so callers read it only after true. The duplex from the
// link is replaced by the one in the driver's record.
bool uhs2_lanes(Session& s, hwsim::cards::Uhs2LaneSetup* lanes)
{
    const sd_card* sd = ready_sd(s.core());
    if (sd == nullptr || (sd->sd_type & (SD_TYPE_SD40 | SD_TYPE_MMC)) != SD_TYPE_SD40 || s.card().uhs2_link() == nullptr)
        return false;
    *lanes = s.card().uhs2_link()->lanes();
    lanes->two_lane_hd = sd->sd40_duplex == 0x40;
    return true;
}

std::string card_description(Session& s)
{
    // A NAND chip describes itself and needs no card record, so it is asked before the slots.
    if (s.nand() != nullptr)
        return s.nand()->description();
    if (s.addresses_ms()) {
        const ms_card* ms = ready_ms(s.core());
        if (ms == nullptr)
            return {};
        // ready_ms returns only the class-specific part, but the write-protect flag is in the
        // common record, so that is fetched again. It was found a moment ago and is not null here.
        card* rec = cm_get_card(s.core()->cm, CARD_CLASS_MS);
        // The name is a fixed-size field and is copied by its size, not up to a terminator.
        std::string model(reinterpret_cast<const char*>(ms->model_name), sizeof ms->model_name);
        model = model.substr(0, model.find_last_not_of(" \0") + 1);
        return ms_kind(ms) + ", " + ms_bus_description(s.bus_conditions()) + ", \"" + model + "\"" +
               ((rec->flags & CARD_WP) ? ", write protected" : "");
    }
    const sd_card* sd = ready_sd(s.core());
    if (sd == nullptr)
        return {};
    std::string text = std::string(sd_kind(sd)) + ", " + mode_of(sd);
    if (sd->sd_lock_status & SD_LOCK_LOCKED)
        text += ", locked";
    return text;
}

std::string drive_description(PDEVICE_OBJECT child)
{
    // The name is read afresh on each call, so a letter the driver assigns between two tries is
    // seen. A null child gives 0, which drive_text takes as no letter yet.
    return drive_text([child] { return child != nullptr ? tav_pdx(child)->DriveName[0] : WCHAR(0); });
}

} // namespace readersim
