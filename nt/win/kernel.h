// Windows build: the mingw-w64 DDK headers, then our declarations of what they lack.
#pragma once

// mingw-w64's wdm.h defines these two again after <intrin.h> has; let it keep the DDK's.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#include <ntddk.h>
#include <wdm.h>
#include <ntstrsafe.h>

// SCSI requests, pass-through, storage and mount-device records.
#include <srb.h>
#include <scsi.h>
#include <ntddscsi.h>
#include <ntddstor.h>
#include <ntdddisk.h>
#include <mountdev.h>

// Page-mapping flag of MmGetSystemAddressForMdlSafe / MmMapLockedPagesSpecifyCache
// (Windows 8 and later): map the pages non-executable.
#ifndef MdlMappingNoExecute
#define MdlMappingNoExecute 0x40000000
#endif

// Wide literals: WCHAR is wchar_t (16 bits) here.
#define NT_TEXT(s) L##s
