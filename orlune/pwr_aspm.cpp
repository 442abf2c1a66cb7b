/*
 * The DPC writes one trace line; it reads none of its arguments and changes no device state.
 */
#include "pwr_aspm.h"

#include "trace.h"

VOID NTAPI AspmDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(DeferredContext);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    TRACE("AspmDpc\n");
}
