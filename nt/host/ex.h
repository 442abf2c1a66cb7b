// Executive services for the host build: pool, fast mutexes, system threads,
// object references and handles, system time, version and debugger output.
// Windows names and layouts; implemented by the simulated kernel (ntsim).
#pragma once

#include "types.h"
#include "ke.h"

// ---------------------------------------------------------------------------
// Pool
typedef enum _POOL_TYPE {
    // The low values combine: adding 4 to a type gives its cache-aligned form (0 to 4, 1 to 5, 512
    // to 516), and an odd value means paged memory.
    NonPagedPool = 0,
    NonPagedPoolExecute = NonPagedPool,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    DontUseThisType = 3,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolCacheAlignedMustS = 6,
    MaxPoolType = 7,
    // Non-paged memory that cannot be executed, unlike plain NonPagedPool, which shares its value
    // with NonPagedPoolExecute.
    NonPagedPoolNx = 512,
    NonPagedPoolNxCacheAligned = 516,
    NonPagedPoolSessionNx = 544
} POOL_TYPE;

// Flags for ExAllocatePool2 only. They are a different set of values from POOL_TYPE, so the two
// must not be interchanged: PagedPool is 1, which here would mean POOL_FLAG_USE_QUOTA.
typedef ULONG64 POOL_FLAGS;
#define POOL_FLAG_USE_QUOTA 0x0000000000000001ULL
// ExAllocatePool2 zeroes the memory unless this flag is given; with it, the caller must initialise
// every byte it later reads or copies out.
#define POOL_FLAG_UNINITIALIZED 0x0000000000000002ULL
#define POOL_FLAG_SESSION 0x0000000000000004ULL
#define POOL_FLAG_CACHE_ALIGNED 0x0000000000000008ULL
// Without this flag a failed allocation returns NULL; with it, an exception is raised instead.
#define POOL_FLAG_RAISE_ON_FAILURE 0x0000000000000020ULL
#define POOL_FLAG_NON_PAGED 0x0000000000000040ULL
#define POOL_FLAG_NON_PAGED_EXECUTE 0x0000000000000080ULL
#define POOL_FLAG_PAGED 0x0000000000000100ULL
// Lies above bit 31, so flags must be kept in a 64-bit POOL_FLAGS; passing them through a ULONG
// would silently drop it.
#define POOL_FLAG_SPECIAL_POOL 0x0000000100000000ULL

// Fast mutexes: not recursive, acquired at IRQL <= APC_LEVEL, held at APC_LEVEL.
typedef struct _FAST_MUTEX {
    LONG Count;  // 1 free, 0 owned
    PVOID Owner;
    ULONG Contention;
    KEVENT Event;
    // The IRQL found at acquisition, kept here so that the release can restore it.
    ULONG OldIrql;
} FAST_MUTEX, *PFAST_MUTEX;
#if defined(NT_HOST_64)
// 64-bit: Count and padding 8, Owner 8, Contention and padding 8, the event 24, OldIrql and
// padding 8, together 56. 32-bit: 4 + 4 + 4 + 16 + 4 = 32.
static_assert(sizeof(FAST_MUTEX) == 56, "FAST_MUTEX layout");
#else
static_assert(sizeof(FAST_MUTEX) == 32, "FAST_MUTEX layout");
#endif

// ---------------------------------------------------------------------------
// Objects and handles
typedef struct _OBJECT_TYPE *POBJECT_TYPE;

#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define WRITE_DAC 0x00040000L
#define WRITE_OWNER 0x00080000L
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
// Read, write and execute all reduce to READ_CONTROL, so these three names do not distinguish the
// kinds of access.
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000L
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
// Evaluates to 0x000F0000 | 0x00100000 | 0xFFFF = 0x001FFFFF.
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

#define OBJ_INHERIT 0x00000002L
#define OBJ_PERMANENT 0x00000010L
#define OBJ_EXCLUSIVE 0x00000020L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF 0x00000080L
#define OBJ_OPENLINK 0x00000100L
// Makes the handle belong to the kernel rather than to the current process. Driver code that may
// run in an arbitrary process needs it, or the handle would be valid only there and open to that
// process's user code.
#define OBJ_KERNEL_HANDLE 0x00000200L

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;
typedef const OBJECT_ATTRIBUTES* PCOBJECT_ATTRIBUTES;
#if defined(NT_HOST_64)
// On 64-bit builds the two ULONG members are each padded to 8, so six slots of 8 give 48; on
// 32-bit builds six members of 4 give 24.
static_assert(sizeof(OBJECT_ATTRIBUTES) == 48, "OBJECT_ATTRIBUTES layout");
#else
static_assert(sizeof(OBJECT_ATTRIBUTES) == 24, "OBJECT_ATTRIBUTES layout");
#endif

// The do/while (0) makes the macro one statement, so it also works as the body of an unbraced if.
// The argument p is evaluated six times and must have no side effects. The name is stored as a
// pointer, so the string must outlive the use of the record.
#define InitializeObjectAttributes(p, n, a, r, s) \
    do {                                          \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);  \
        (p)->RootDirectory = (r);                 \
        (p)->Attributes = (a);                    \
        (p)->ObjectName = (n);                    \
        (p)->SecurityDescriptor = (s);            \
        (p)->SecurityQualityOfService = NULL;     \
    } while (0)

typedef struct _OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

typedef struct _CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

// Pseudo handles: constants meaning "the caller's own process" or thread, which need no ZwClose.
// The cast through LONG_PTR sign-extends them to pointer width, so -1 has all 64 bits set on a
// 64-bit build.
#define NtCurrentProcess() ((HANDLE)(LONG_PTR)-1)
#define ZwCurrentProcess() NtCurrentProcess()
#define NtCurrentThread() ((HANDLE)(LONG_PTR)-2)
#define ZwCurrentThread() NtCurrentThread()

// ---------------------------------------------------------------------------
// Version
typedef struct _OSVERSIONINFOW {
    // The caller sets this to the size of its record before calling RtlGetVersion; the size is
    // what tells the short form from the extended one.
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, RTL_OSVERSIONINFOW, *PRTL_OSVERSIONINFOW;

// Begins with the same members as OSVERSIONINFOW, so a pointer to it can be cast for
// RtlGetVersion.
typedef struct _OSVERSIONINFOEXW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
    USHORT wServicePackMajor;
    USHORT wServicePackMinor;
    USHORT wSuiteMask;
    UCHAR wProductType;
    UCHAR wReserved;
} OSVERSIONINFOEXW, *POSVERSIONINFOEXW, RTL_OSVERSIONINFOEXW, *PRTL_OSVERSIONINFOEXW;
// Five ULONGs and 128 two-byte characters: 20 + 256 = 276; the extended record adds 3 * 2 + 2 = 8.
// A 4-byte WCHAR would give 532 and stop the build here.
static_assert(sizeof(RTL_OSVERSIONINFOW) == 276, "RTL_OSVERSIONINFOW layout");
static_assert(sizeof(RTL_OSVERSIONINFOEXW) == 284, "RTL_OSVERSIONINFOEXW layout");

#define VER_PLATFORM_WIN32_NT 2
#define VER_NT_WORKSTATION 0x0000001

// The high word holds the major and minor version (0x0601 is 6.1) and the low part counts later
// releases, so the constants can be compared as plain numbers. Windows 11 values keep the major
// number 0x0A.
#define NTDDI_WIN7 0x06010000
#define NTDDI_WIN8 0x06020000
#define NTDDI_WINBLUE 0x06030000
#define NTDDI_WINTHRESHOLD 0x0A000000
#define NTDDI_WIN10 0x0A000000
#define NTDDI_WIN10_TH2 0x0A000001
#define NTDDI_WIN10_RS1 0x0A000002
#define NTDDI_WIN10_RS2 0x0A000003
#define NTDDI_WIN10_RS3 0x0A000004
#define NTDDI_WIN10_RS4 0x0A000005
#define NTDDI_WIN10_RS5 0x0A000006
#define NTDDI_WIN10_19H1 0x0A000007
#define NTDDI_WIN10_VB 0x0A000008
#define NTDDI_WIN10_MN 0x0A000009
#define NTDDI_WIN10_FE 0x0A00000A
#define NTDDI_WIN10_CO 0x0A00000B
#define NTDDI_WIN10_NI 0x0A00000C
#define NTDDI_WIN10_CU 0x0A00000D
#define NTDDI_WIN11_ZN 0x0A00000E
#define NTDDI_WIN11_GA 0x0A00000F
#define NTDDI_WIN11_GE 0x0A000010

// ---------------------------------------------------------------------------
// Debugger output (ntsim captures it; see ntsim/README.md)
#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3
// With this bit set, the level passed to DbgPrintEx is taken as a bit mask rather than as one of
// the small level numbers.
#define DPFLTR_MASK 0x80000000
#define DPFLTR_DEFAULT_ID 101
#define DPFLTR_IHVDRIVER_ID 77
#define DPFLTR_IHVBUS_ID 78

typedef GUID UUID;

extern "C" {

// Pool
NTKERNELAPI PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
NTKERNELAPI PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
NTKERNELAPI PVOID NTAPI ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag);
// The tag must be the one given at allocation.
NTKERNELAPI VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag);
NTKERNELAPI VOID NTAPI ExFreePool(PVOID P);

// Fast mutexes
NTKERNELAPI VOID NTAPI ExInitializeFastMutex(PFAST_MUTEX FastMutex);
// Raises the caller to APC_LEVEL until the release, which must come from the same thread.
// Acquiring it again while owning it deadlocks.
NTKERNELAPI VOID FASTCALL ExAcquireFastMutex(PFAST_MUTEX FastMutex);
NTKERNELAPI VOID FASTCALL ExReleaseFastMutex(PFAST_MUTEX FastMutex);
// Returns FALSE at once instead of waiting when the mutex is owned; only a TRUE result calls for a
// release.
NTKERNELAPI BOOLEAN FASTCALL ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex);

// Interlocked lists guarded by a spin lock
NTKERNELAPI PLIST_ENTRY FASTCALL ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock);
NTKERNELAPI PLIST_ENTRY FASTCALL ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock);
// Returns NULL when the list is empty. The routine takes the lock itself, so the caller must not
// hold it, and all users of a list must pass the same lock.
NTKERNELAPI PLIST_ENTRY FASTCALL ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock);

// System threads
NTKERNELAPI NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                                                POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                                                PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine, PVOID StartContext);
// Ends the calling thread and does not return, so locks and memory must be released before the
// call.
[[noreturn]] NTKERNELAPI NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS ExitStatus);
NTKERNELAPI HANDLE NTAPI PsGetCurrentThreadId(VOID);
NTKERNELAPI PETHREAD NTAPI PsGetCurrentThread(VOID);
NTKERNELAPI BOOLEAN NTAPI PsIsSystemThread(PETHREAD Thread);

// Objects and handles. *PsThreadType names thread objects.
extern POBJECT_TYPE* PsThreadType;
// Success adds a reference that the caller must drop with ObDereferenceObject. To wait for a
// system thread, a driver turns the handle into an object here, closes the handle, waits on the
// object and then dereferences it.
NTKERNELAPI NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                                     KPROCESSOR_MODE AccessMode, PVOID* Object,
                                                     POBJECT_HANDLE_INFORMATION HandleInformation);
NTKERNELAPI LONG_PTR FASTCALL ObfReferenceObject(PVOID Object);
NTKERNELAPI LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object);
NTSYSAPI NTSTATUS NTAPI ZwClose(HANDLE Handle);

// System time
NTKERNELAPI VOID NTAPI ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime);
NTKERNELAPI VOID NTAPI ExLocalTimeToSystemTime(PLARGE_INTEGER LocalTime, PLARGE_INTEGER SystemTime);
NTKERNELAPI NTSTATUS NTAPI ExUuidCreate(UUID* Uuid);

// Version
NTSYSAPI NTSTATUS NTAPI RtlGetVersion(PRTL_OSVERSIONINFOW VersionInformation);
NTKERNELAPI BOOLEAN NTAPI PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber,
                                       PUNICODE_STRING CSDVersion);
NTSYSAPI BOOLEAN NTAPI RtlIsNtDdiVersionAvailable(ULONG Version);

// Debugger output
// Formats in the Windows kernel dialect (see rtl.h), so no printf format checking.
ULONG DbgPrint(PCSTR Format, ...);
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);
NTSYSAPI VOID NTAPI DbgBreakPoint(VOID);

} // extern "C"

#define ObReferenceObject(Object) ObfReferenceObject(Object)
#define ObDereferenceObject(Object) ObfDereferenceObject(Object)

// The argument carries its own parentheses: KdPrint(("n=%d", n)) becomes DbgPrint ("n=%d", n). The
// macro is unconditional here, so its arguments are evaluated in each build that includes this
// header.
#define KdPrint(_x_) DbgPrint _x_
#define KdPrintEx(_x_) DbgPrintEx _x_
#define KdBreakPoint() DbgBreakPoint()
