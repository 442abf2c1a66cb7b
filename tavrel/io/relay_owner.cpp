#include "relay_owner.h"

#include "core/cards/sd.h"
#include "core/cm.h"
#include "core/cr.h"
#include "frame/device_ext.h"
#include "frame/dispatch.h"
#include "frame/kernel_helpers.h"

namespace {

bool owns_relay(fdx* fdx, PFILE_OBJECT file)
{
    card* c = fdx->cr != nullptr && fdx->cr->cm != nullptr ? cm_get_card(fdx->cr->cm, CARD_CLASS_SD) : nullptr;
    return c != nullptr && c->extra != nullptr && static_cast<sd_card*>(c->extra)->cprm_owner == file;
}

} // namespace

void tav_drop_relay_owner(fdx* fdx, PFILE_OBJECT file)
{
    // Most handles never turned the mode on: they close without waiting for the token.
    if (file == nullptr || !owns_relay(fdx, file) || !tav_lock_device_unless_gone(fdx))
        return;
    if (fdx->cr != nullptr)
        sd_cprm_owner_gone(fdx->cr, file);
    tav_unlock_device(fdx);
}
