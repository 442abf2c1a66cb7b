// The card as Orlune identified it, in the words of the shared commands.
#include <cstdio>

#include "orlune/ms/ms_host.h"
#include "orlune/pnp/pnp_pdo.h"
#include "orlune/sd/sd_host.h"

#include "../card_info.h"
#include "../session.h"

namespace readersim {

namespace {

const fdo_pdx* ready_pdx(Session& s)
{
    PDEVICE_OBJECT child = s.child();
    if (child == nullptr)
        return nullptr;
    const fdo_pdx* pdx = parent_of(pdo_of(child));
    return (pdx->media_card.flags & MEDIA_CARD_PRESENT) ? pdx : nullptr;
}

const char* kind(UCHAR type)
{
    switch (type) {
    case CARD_TYPE_SD: return "SDSC";
    case CARD_TYPE_SDHC: return "SDHC";
    case CARD_TYPE_SDXC: return "SDXC";
    case CARD_TYPE_MMC: return "MMC";
    default: return "unknown";
    }
}

// The access mode by the card clock the driver chose.
std::string speed(const fdo_pdx* pdx)
{
    const sd_host* sd = pdx->sd;
    if (sd->card_type == CARD_TYPE_MMC)
        return (sd->scard.state & MMC_STATE_HIGHSPEED) ? "high speed" : "legacy";
    if (sd->clock > 100000)
        return "SDR104";
    if (sd->clock > 50000)
        return "SDR50";
    return (sd->scard.state & MMC_STATE_HIGHSPEED) ? "high speed" : "default speed";
}

// A Memory Stick of the PRO family by what initialisation learnt of it.
const char* ms_family(const ms* ms)
{
    const UCHAR type = ms->mcard.bMsType;
    return (type & MS_TYPE_XC) ? "Memory Stick XC" : (type & MS_TYPE_HG) ? "Memory Stick PRO-HG" : "Memory Stick PRO";
}

} // namespace

std::string mode_name(Session& s)
{
    const fdo_pdx* pdx = ready_pdx(s);
    if (pdx == nullptr)
        return "";
    return s.addresses_ms() ? ms_mode_text(s.bus_conditions()) : speed(pdx);
}

std::string card_description(Session& s)
{
    const fdo_pdx* pdx = ready_pdx(s);
    if (pdx == nullptr)
        return {};
    if (s.nand() != nullptr)
        return s.nand()->description();
    if (s.addresses_ms())
        return std::string(ms_family(pdx->ms)) + ", " + ms_bus_description(s.bus_conditions()) +
               ((pdx->ms->mcard.flags0 & MS_CARD_WRITE_PROTECTED) ? ", write protected" : "");
    return std::string(kind(pdx->media_card.card_type)) + ", " + speed(pdx);
}

// Orlune drives no UHS-II host: its cards run on the legacy bus.
bool uhs2_lanes(Session&, hwsim::cards::Uhs2LaneSetup*) { return false; }

// The letter Orlune learnt for the child's LUN from the mount manager, and the label its
// shell integration wrote for it.
std::string drive_description(PDEVICE_OBJECT child)
{
    return drive_text([child] {
        if (child == nullptr)
            return WCHAR(0);
        pdo_pdx* pdx = pdo_of(child);
        return parent_of(pdx)->DriveLetter[pdx->uLunNum];
    });
}

} // namespace readersim
