// The xD card class of the core. No chip supplies xD operations, so every class operation
// refuses before any slot is read.
#include "cards/xd.h"

#include "frame/trace.h"

namespace {

int xd_refuse()
{
    TAV_TRACE(TAV_DBG_XD, "Either cr->xd_ops_prot or cr->xd_ops is assigned\n");
    return -1;
}

} // namespace

int cr_xd_reset(card*) { return xd_refuse(); }
int cr_xd_disable(card*) { return xd_refuse(); }
int cr_xd_rw(srb*, card*) { return xd_refuse(); }
int cr_xd_cleanup(card*) { return xd_refuse(); }
int cr_xd_release(card*) { return xd_refuse(); }
