// The card as Orlune identified it, in the words of the shared commands.
#include "orlune/pnp_pdo.h"
#include "orlune/sd_host.h"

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
    case CARD_TYPE_SD: return "SD";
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

} // namespace

std::string mode_name(Session& s)
{
    const fdo_pdx* pdx = ready_pdx(s);
    return pdx != nullptr ? speed(pdx) : "";
}

std::string card_description(Session& s)
{
    const fdo_pdx* pdx = ready_pdx(s);
    if (pdx == nullptr)
        return {};
    return std::string(kind(pdx->media_card.card_type)) + ", " + speed(pdx);
}

// Orlune drives no UHS-II host: its cards run on the legacy bus.
bool uhs2_lanes(Session&, hwsim::cards::Uhs2LaneSetup*) { return false; }

// Orlune's drive icons come with its shell integration: no letter is tracked yet.
std::string drive_description(PDEVICE_OBJECT) { return "none"; }

} // namespace readersim
