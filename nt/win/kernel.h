// Windows build: the mingw-w64 DDK headers, then our declarations of what they lack.
#pragma once

// mingw-w64's wdm.h defines these two again after <intrin.h> has; let it keep the DDK's.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#include <ntddk.h>
#include <wdm.h>
#include <ntstrsafe.h>

// From here on DEFINE_GUID defines each GUID (as a mergeable constant) instead of only
// declaring it: the DDK ships no library with them.
#include <initguid.h>

// Bus interface and Plug and Play notification GUIDs (GUID_BUS_INTERFACE_STANDARD ...).
#include <wdmguid.h>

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

// The i686 DDK headers name the 64-bit compare-exchange only by its intrinsic
// (the x86-64 ones map the documented name to it).
#if !defined(_WIN64) && !defined(InterlockedCompareExchange64)
#define InterlockedCompareExchange64 _InterlockedCompareExchange64
#endif

// Wide literals: WCHAR is wchar_t (16 bits) here.
#define NT_TEXT(s) L##s

// Full memory barrier: the x86-64 DDK has KeMemoryBarrier, mingw-w64 declares it for
// i386 only. A locked operation orders every earlier load and store against later ones.
#if defined(__x86_64__)
FORCEINLINE VOID KeMemoryBarrier(VOID)
{
    volatile LONG barrier = 0;
    __asm__ __volatile__("lock orl $0, %0" : "+m"(barrier) : : "memory");
}
#endif

// mingw-w64's wdm.h sends RtlIsNtDdiVersionAvailable to the down-level library's copy,
// which a driver linked against the kernel alone does not have; the kernel exports it.
#undef RtlIsNtDdiVersionAvailable
extern "C" NTSYSAPI BOOLEAN NTAPI RtlIsNtDdiVersionAvailable(ULONG Version);

// The name of a kernel object (documented with the file-system kit, whose header the
// driver does not include): the UNICODE_STRING of an OBJECT_NAME_INFORMATION, then the text.
extern "C" NTKERNELAPI NTSTATUS NTAPI ObQueryNameString(PVOID Object, POBJECT_NAME_INFORMATION ObjectNameInfo,
                                                        ULONG Length, PULONG ReturnLength);
