// System firmware tables (the ACPI tables the firmware hands to the system), read by
// provider and table identifier. Our own routine: the Windows build implements it in
// nt/win/firmware_table.cpp on ZwQuerySystemInformation(SystemFirmwareTableInformation),
// the host build's kernel (ntsim) by walking the simulated machine's ACPI tables.
#pragma once

// Provider signature of the ACPI tables: the characters 'ACPI' as a multi-character
// constant (the first character in the highest byte).
#define NT_FIRMWARE_PROVIDER_ACPI 0x41435049u

// Copies the whole table `table_id` of `provider` into `buffer`. An ACPI table is named by
// its four signature bytes as they lie in memory, that is NT_TAG("MCFG").
//   STATUS_SUCCESS             the table was copied; *returned = its length
//   STATUS_BUFFER_TOO_SMALL    `length` (or a NULL buffer) cannot hold it; nothing copied,
//                              *returned = the length needed
//   any other failure          no such table, or the query failed; *returned = 0
// Runs at PASSIVE_LEVEL. `returned` must not be NULL.
NTSTATUS nt_get_firmware_table(ULONG provider, ULONG table_id, PVOID buffer, ULONG length, PULONG returned);
