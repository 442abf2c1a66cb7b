// Locating the platform's ECAM window from the ACPI MCFG table: through the firmware-table
// query of the system, or through the copy of the ACPI root table that Windows keeps in
// the registry. Both copy the first allocation structure of the table. PASSIVE_LEVEL.
#pragma once

#include <nt/kernel.h>

#include "device_ext.h"

BOOLEAN GetMcfgEntryFromAuxKlib(tav_mcfg_entry* entry);
BOOLEAN GetMcfgEntryFromReg(tav_mcfg_entry* entry);

// Searches for the window as the parameters ask (mm_mode_enable, host_cfg_disable) and
// sets fdx->bMcfgEntry and fdx->McfgEntry.
void tav_locate_ecam_window(fdx* fdx);

// The RSDT (4-byte entries) or XSDT (8-byte entries) image of `length` bytes: the physical
// address of the MCFG table it lists. Entries are read only within both the table's own
// length and `length`.
BOOLEAN ParseSdtTable(const UCHAR* image, ULONG length, PULONGLONG mcfg_address);

// TRUE when the table at the physical address carries the signature "MCFG".
BOOLEAN tav_is_mcfg_table(ULONGLONG physical_address);

// Smallest MCFG table: the header, 8 reserved bytes and one allocation structure.
constexpr ULONG MCFG_ONE_ENTRY_LENGTH = 60;
constexpr ULONG MCFG_ENTRY_OFFSET = 44;
constexpr ULONG ACPI_HEADER_LENGTH = 36;

// Registry helpers of the search: the name of a key's first subkey, and the data of its
// last value in a new paged block (tag "MCFG") that the caller frees.
BOOLEAN EnumOneSubKey(PCWSTR key_path, PWSTR name, ULONG name_chars);
BOOLEAN EnumOneSubValue(PCWSTR key_path, PUCHAR* data, PULONG length);
