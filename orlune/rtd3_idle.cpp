/*
 * The DPC leaves one trace line and returns, so its running starts no power change of the reader.
 */
#include "rtd3_idle.h"

#include "trace.h"

VOID NTAPI rtd3_dpc_fun(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(DeferredContext);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    TRACE("rtd3_dpc_fun\n");
}
