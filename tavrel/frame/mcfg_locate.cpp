// Locating the ECAM window at AddDevice, as the parameters ask, and the firmware-table
// path of the search.
#include "mcfg.h"

#include "driver_globals.h"
#include "trace.h"

namespace {

constexpr ULONG mcfg_tag = NT_TAG("MCFG");

// Copies the first allocation structure of an MCFG table image of `length` bytes.
BOOLEAN copy_first_entry(const UCHAR* table, ULONG length, tav_mcfg_entry* entry)
{
    if (length < MCFG_ONE_ENTRY_LENGTH) {
        return FALSE;
    }
    RtlCopyMemory(entry, table + MCFG_ENTRY_OFFSET, sizeof(*entry));
    return TRUE;
}

} // namespace

// The system's firmware-table query stands in for the auxiliary kernel-mode library: it
// needs no initialisation and fetches the table by name, so no list of tables is read first.
BOOLEAN GetMcfgEntryFromAuxKlib(tav_mcfg_entry* entry)
{
    const ULONG mcfg = NT_TAG("MCFG");
    ULONG length = 0;
    NTSTATUS status = nt_get_firmware_table(NT_FIRMWARE_PROVIDER_ACPI, mcfg, NULL, 0, &length);
    TAV_TRACE(TAV_DBG_PCICFG, "AuxKlibGetSystemFirmwareTable return %#x, ulRetLen = %#x \n", static_cast<unsigned>(status),
              length);
    if ((status != STATUS_SUCCESS && status != STATUS_BUFFER_TOO_SMALL) || length == 0) {
        TAV_TRACE(TAV_DBG_ERROR, "cannot find MCFG \n");
        return FALSE;
    }
    auto* table = static_cast<PUCHAR>(ExAllocatePoolWithTag(tav_pool_type, length, mcfg_tag));
    if (table == NULL) {
        TAV_TRACE(TAV_DBG_ERROR, "Allocate for MCFG table failed \n");
        return FALSE;
    }
    RtlZeroMemory(table, length);
    ULONG got = 0;
    status = nt_get_firmware_table(NT_FIRMWARE_PROVIDER_ACPI, mcfg, table, length, &got);
    BOOLEAN found = NT_SUCCESS(status) && got <= length && copy_first_entry(table, got, entry);
    if (found) {
        TAV_TRACE(TAV_DBG_PCICFG, "Get MCFG Table as follow: \n");
    }
    ExFreePoolWithTag(table, mcfg_tag);
    return found;
}

void tav_locate_ecam_window(fdx* fdx)
{
    const Device_Parameters* paras = fdx->CurrentPara;
    fdx->bMcfgEntry = 0;
    if (paras->mm_mode_enable != 1) {
        return;
    }
    if (fdx->OsLevel > 5) {
        fdx->bMcfgEntry = GetMcfgEntryFromReg(&fdx->McfgEntry) ? 1 : 0;
    } else if (GetMcfgEntryFromAuxKlib(&fdx->McfgEntry)) {
        TAV_TRACE(TAV_DBG_INFO, "GetMcfgEntryFromAuxKlib success \n");
        fdx->bMcfgEntry = 1;
    } else {
        TAV_TRACE(TAV_DBG_INFO, "GetMcfgEntryFromAuxKlib failed \n");
        if (GetMcfgEntryFromReg(&fdx->McfgEntry)) {
            TAV_TRACE(TAV_DBG_INFO, "GetMcfgEntryFromReg success \n");
            fdx->bMcfgEntry = 1;
        } else {
            TAV_TRACE(TAV_DBG_INFO, "GetMcfgEntryFromReg failed \n");
        }
    }
    if (paras->host_cfg_disable == 1) {
        TAV_TRACE(TAV_DBG_INFO, "host_cfg_disable: %d \n", paras->host_cfg_disable);
        fdx->bMcfgEntry = 0;
    }
    TAV_TRACE(TAV_DBG_INFO, "bMcfgEntry %d, BaseAddr is 0x%llx \n", fdx->bMcfgEntry, fdx->McfgEntry.McfgBaseAddr);
}
