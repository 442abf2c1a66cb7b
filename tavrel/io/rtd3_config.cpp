// Whether the bus driver may put the reader into D3cold, decided at every start.
#include "bus_interfaces.h"

#include "../frame/trace.h"

// Asks the bus driver whether the slot can reach D3cold, lowers the answer to what the reader can
// wake from, and hands the bus driver the final choice. The returned status is that of the
// capability query, or success when the query is not made.
NTSTATUS tav_config_rtd3(fdx* fdx)
{
    const Device_Parameters* paras = fdx->CurrentPara;
    NTSTATUS status = STATUS_SUCCESS;
    TAV_TRACE(TAV_DBG_TRANSPORT, "tav_config_rtd3: rtd3_mode=%#x, rtd3_en=%#x \n", paras->rtd3_mode, paras->rtd3_en);
    // When this test fails the bus driver is not called at all, so its present D3cold setting
    // stays as it is.
    if (fdx->OsLevel <= 2 && paras->rtd3_en != 0 && paras->rtd3_mode != TAV_RTD3_MODE_OFF) {
        TAV_TRACE(TAV_DBG_TRANSPORT, "%s: Check if D3Cold support \n", __func__);
        TAV_TRACE(TAV_DBG_TRANSPORT, "D3ColdSupported=%d \n", fdx->D3ColdSupported);
        if (fdx->D3ColdSupported) {
            const D3COLD_SUPPORT_INTERFACE& d3cold = fdx->D3ColdInterface;
            BOOLEAN capable = FALSE;
            // `capable` starts as FALSE, so a query that fails without writing it counts as "not
            // capable".
            status = d3cold.GetD3ColdCapability(d3cold.Context, &capable);
            TAV_TRACE(TAV_DBG_TRANSPORT, "GetD3ColdCapability returns fdx->D3ColdSupported is %i \n", capable);
            // The platform may power the slot off, but a reader that cannot wake from D3cold
            // would miss card insertions there.
            if (capable && fdx->DeepestWakeableDstate < DeviceWakeDepthD3cold) {
                capable = FALSE;
            }
            // Modes below TAV_RTD3_MODE_FORCE_HOT follow the probed answer; the two forced modes
            // pass a fixed value and ignore `capable`, even where the wake depth check has just
            // cleared it.
            if (paras->rtd3_mode < TAV_RTD3_MODE_FORCE_HOT) {
                TAV_TRACE(TAV_DBG_TRANSPORT, "SetD3ColdSupport %d \n", capable);
                d3cold.SetD3ColdSupport(d3cold.Context, capable);
            } else if (paras->rtd3_mode == TAV_RTD3_MODE_FORCE_HOT) {
                TAV_TRACE(TAV_DBG_TRANSPORT, "SetD3ColdSupport RTD3_MODE_FORCE_HOT \n");
                d3cold.SetD3ColdSupport(d3cold.Context, FALSE);
            } else if (paras->rtd3_mode == TAV_RTD3_MODE_FORCE_COLD) {
                TAV_TRACE(TAV_DBG_TRANSPORT, "SetD3ColdSupport RTD3_MODE_FORCE_COLD \n");
                d3cold.SetD3ColdSupport(d3cold.Context, TRUE);
            }
        }
        TAV_TRACE(TAV_DBG_TRANSPORT, "System D3Cold support %i \n", fdx->D3ColdSupported);
    }
    TAV_TRACE(TAV_DBG_TRANSPORT, "tav_config_rtd3: rtd3_mode=%#x, rtd3_en=%#x \n", paras->rtd3_mode, paras->rtd3_en);
    TAV_TRACE(TAV_DBG_ENTRY, "<- %s, ret = 0x%x\n", __func__, static_cast<unsigned>(status));
    return status;
}
