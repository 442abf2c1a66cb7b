// Registry access: values and keys by open handle or by absolute path, and the
// device's Enum key path and instance ID derived from its interface link.
//
// A key a routine opens itself is opened with KEY_ALL_ACCESS, case-insensitive
// and as a kernel handle, created (where creating is the operation) non-volatile,
// and closed before the routine returns. Buffers handed to the caller come from
// the driver's pool with POOL_TAG_REGISTRY; the caller frees them.
#pragma once

#include <nt/kernel.h>

#include "pdx.h"

// Data bytes a query of RegGetKeyValueDword or RegGetKeyValueWString can return.
constexpr ULONG REG_QUERY_BUFFER_SIZE = 528;
constexpr ULONG REG_QUERY_DATA_MAX = REG_QUERY_BUFFER_SIZE - FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);

// Creates (or opens) the key and closes it.
NTSTATUS RegCreateKey(PCWSTR path);
// Whether the key at path exists.
BOOLEAN RegKeyExists(PCWSTR path);
// Deletes the key given by the handle, or else the key at path.
NTSTATUS RegDelKey(HANDLE key, PCWSTR path);
// Writes a value of the key given by the handle, or else of the key at path
// (created when missing).
NTSTATUS RegSetKeyValue(HANDLE key, PCWSTR path, PCWSTR value_name, ULONG type, const void* data, ULONG size);
// Reads a REG_DWORD value. Any failure (missing value, another type, fewer than
// four data bytes) leaves *destination as it was: callers preset their default.
NTSTATUS RegGetKeyValueDword(HANDLE key, PCWSTR path, PCWSTR value_name, PULONG destination);
// Reads a REG_SZ or REG_EXPAND_SZ value of at most REG_QUERY_DATA_MAX data bytes
// into a fresh buffer that always ends in a zero character. *result is null on failure.
NTSTATUS RegGetKeyValueWString(HANDLE key, PCWSTR path, PCWSTR value_name, PWCHAR* result);
// Reads a value of any type and length into a fresh buffer. A nonzero *length on
// entry is the length the data must have. On success *length is the data length
// and *result the buffer (null when the value is empty); on failure 0 and null.
NTSTATUS RegGetKeyValueBlock(HANDLE key, PCWSTR path, PCWSTR value_name, PULONG length, PVOID* result);

// Fills HwKeyPath and InstanceId of the function device from ifSymLinkName.
NTSTATUS RegGetHwDevReg(fdo_pdx* pdx);
// Frees what RegGetHwDevReg built.
void RegFreeHwDevReg(fdo_pdx* pdx);

