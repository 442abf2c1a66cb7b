// The power-framework steps of the power ladder: the component activated when the reader
// powers fully on, idled when it reaches maximum power saving.
//
// The ladder runs in the polling thread and in the SCSI power gate, both holding the I/O
// token, so the activation does not wait for the component: a blocking activation would
// wait for the device-power-required work, which waits for an idle work item whose D3
// request waits for that token. While another holder has the token the reader is in D0, so
// the request goes on at once; the framework's view catches up when its work item runs.
#include "cm.h"
#include "cr.h"
#include "cr_pm.h"
#include "frame/device_ext.h"
#include "frame/pofx.h"
#include "frame/pofx_routines.h"
#include "frame/trace.h"

namespace {

constexpr ULONG COMPONENT = 0;

fdx* registered(cr* cr)
{
    fdx* f = cr->fdx;
    return f != nullptr && f->PoHandle != NULL ? f : nullptr;
}

} // namespace

void cr_pm_full_on_extra(cr* cr)
{
    if (cr == nullptr) {
        TAV_TRACE(TAV_DBG_ERROR, "invalid parameter cr=%p\n", static_cast<PVOID>(cr));
        return;
    }
    fdx* f = registered(cr);
    if (f != nullptr && !f->PofxComponentActive && f->PofxIdleRequestOn) {
        tav_pofx_activate(f, 0);
        return;
    }
    TAV_TRACE(TAV_DBG_POWER, "===><=== PoFxActive=%d, cannot enter Active \n",
              f != nullptr ? int(f->PofxIdleRequestOn) : 0);
}

void cr_pm_power_saving_max_extra(cr* cr)
{
    fdx* f = registered(cr);
    if (f != nullptr && f->PofxComponentActive && f->PofxIdleRequestOn && f->PofxActivated) {
        TAV_TRACE(TAV_DBG_POWER, "===> PoFxIdleComponent \n");
        pPoFxSetComponentWake(f->PoHandle, COMPONENT, TRUE);
        pPoFxIdleComponent(f->PoHandle, COMPONENT, PO_FX_FLAG_BLOCKING);
        const LONG count = InterlockedDecrement(&f->PofxActiveCount);
        TAV_TRACE(TAV_DBG_POWER, "<=== PoFxIdleComponent, PofxActiveCount=%d \n", int(count));
        f->PofxActivated = 0;
        return;
    }
    TAV_TRACE(TAV_DBG_POWER, "===><=== PoFxActive=%d, cannot enter Idle \n",
              f != nullptr ? int(f->PofxIdleRequestOn) : 0);
}
