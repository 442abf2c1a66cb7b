// I/O manager interface of the host build: driver and device objects, IRPs and
// their stack locations, MDLs, cancel-safe queues, device queues and StartIo,
// work items, remove locks, device interfaces and properties.
// Windows names and layouts (LLP64); offsets of the records drivers touch are
// pinned below for both pointer widths.
#pragma once

#include "types.h"
#include "ke.h"
#include "ex.h"

extern "C" {

// Records of the PnP, power and storage layers that stack locations point at.
typedef struct _DEVICE_CAPABILITIES* PDEVICE_CAPABILITIES;
// Only pointers to these records are stored here, so incomplete types are enough and this header
// need not include the PnP, power or storage headers. Code that dereferences one must include the
// header that defines it.
typedef struct _INTERFACE* PINTERFACE;
typedef struct _CM_RESOURCE_LIST* PCM_RESOURCE_LIST;
typedef struct _IO_RESOURCE_REQUIREMENTS_LIST* PIO_RESOURCE_REQUIREMENTS_LIST;
typedef struct _POWER_SEQUENCE* PPOWER_SEQUENCE;
typedef struct _SCSI_REQUEST_BLOCK* PSCSI_REQUEST_BLOCK_PTR;

// Declared ahead of their definitions because the records point at each other and the callback
// types below take them as parameters.
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _FILE_OBJECT FILE_OBJECT, *PFILE_OBJECT;
typedef struct _IRP IRP, *PIRP;
typedef struct _IO_STACK_LOCATION IO_STACK_LOCATION, *PIO_STACK_LOCATION;
typedef struct _MDL MDL, *PMDL;

#if defined(NT_HOST_64)
// Put on a member, it starts that member at an 8-byte offset on 64-bit, even when it is only 4
// bytes wide. In the stack location's Read parameters, Length is at 0x08 and Key moves from 0x0C
// to 0x10, the offset asserted at the end of this header. On 32-bit it expands to nothing and
// members follow each other at 4-byte steps.
#define POINTER_ALIGNMENT __attribute__((aligned(8)))
#else
#define POINTER_ALIGNMENT
#endif

// ---------------------------------------------------------------------------
// Processor modes, lock operations, caching and page arithmetic.

typedef enum _LOCK_OPERATION { IoReadAccess, IoWriteAccess, IoModifyAccess } LOCK_OPERATION;

// The names after MmWriteCombined count on from it: 3, 4, 5, and MmMaximumCacheType is 6, a bound
// and not a caching type. Inserting a name in the middle would renumber those behind it.
typedef enum _MEMORY_CACHING_TYPE {
    MmNonCached = 0,
    MmCached = 1,
    MmWriteCombined = 2,
    MmHardwareCoherentCached,
    MmNonCachedUnordered,
    MmUSWCCached,
    MmMaximumCacheType
} MEMORY_CACHING_TYPE;

// The values leave the two top bits free for the MdlMapping flags, so priority and flags travel in
// one ULONG.
typedef enum _MM_PAGE_PRIORITY {
    LowPagePriority = 0,
    NormalPagePriority = 16,
    HighPagePriority = 32
} MM_PAGE_PRIORITY;

// Extra flags a driver ORs into the priority of a system mapping.
#define MdlMappingNoWrite 0x80000000
// Combined with a priority by OR: NormalPagePriority | MdlMappingNoExecute is 0x40000010. The
// result goes in the priority argument of MmGetSystemAddressForMdlSafe or the Priority argument of
// MmMapLockedPagesSpecifyCache.
#define MdlMappingNoExecute 0x40000000

// Must stay equal to 1 << PAGE_SHIFT: the macros below mix masks made from PAGE_SIZE with shifts
// by PAGE_SHIFT, and the masks work only for a power of two.
#define PAGE_SIZE 0x1000
#define PAGE_SHIFT 12
// Keeps the low 12 bits: 0x12345 gives 0x345. It accepts sizes as well as addresses, which
// ADDRESS_AND_SIZE_TO_SPAN_PAGES relies on.
#define BYTE_OFFSET(va) ((ULONG)((ULONG_PTR)(va) & (PAGE_SIZE - 1)))
// Clears the low 12 bits: 0x12345 gives 0x12000. The mask is built at pointer width, so the upper
// half of a 64-bit address survives.
#define PAGE_ALIGN(va) ((PVOID)((ULONG_PTR)(va) & ~(ULONG_PTR)(PAGE_SIZE - 1)))
// Rounds up to a whole number of pages and stays in bytes: 0 stays 0, 1 gives 0x1000, 0x1000
// stays, 0x1001 gives 0x2000. A size within PAGE_SIZE - 1 of the top of the ULONG_PTR range wraps
// around to 0.
#define ROUND_TO_PAGES(size) (((ULONG_PTR)(size) + PAGE_SIZE - 1) & ~(ULONG_PTR)(PAGE_SIZE - 1))
// Counts whole pages and adds one for a remainder: 0x1001 gives 1 + 1 = 2. As nothing is added
// before the shift, a huge size does not wrap. The argument is evaluated twice, so it must have no
// side effects.
#define BYTES_TO_PAGES(size) (((size) >> PAGE_SHIFT) + (((size) & (PAGE_SIZE - 1)) != 0))
// Counts the pages a range touches, which depends on where it starts. Two bytes at 0x1FFF give 0 +
// ((2 + 0xFFF + 0xFFF) >> 12) = 2, while 0x1000 bytes at an aligned address give 1. A zero size
// gives 0 at an aligned address but 1 at an unaligned one. Both arguments are evaluated twice.
#define ADDRESS_AND_SIZE_TO_SPAN_PAGES(va, size) \
    ((ULONG)((((ULONG_PTR)(size)) >> PAGE_SHIFT) + \
             ((BYTE_OFFSET(size) + BYTE_OFFSET(va) + PAGE_SIZE - 1) >> PAGE_SHIFT)))

// Pointer-wide, so an entry of the array behind an MDL takes 8 bytes on 64-bit and 4 on 32-bit.
typedef ULONG_PTR PFN_NUMBER, *PPFN_NUMBER;

// ---------------------------------------------------------------------------
// Status blocks and callbacks.

typedef struct _IO_STATUS_BLOCK {
    // Pointer widens the union to pointer size, which puts Information at offset 8 on 64-bit.
    // Storing Status there writes only the low 4 bytes, so the upper half of Pointer is not a
    // defined result.
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    // Its meaning depends on the request: usually the number of bytes transferred, for a create
    // one of the FILE_OPENED family of results, and for some PnP queries a pointer to the answer.
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef VOID NTAPI IO_APC_ROUTINE(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);
typedef IO_APC_ROUTINE* PIO_APC_ROUTINE;

// Each callback is given as a function type and as a pointer to it. A driver can declare its
// routine with the function type, as in "DRIVER_DISPATCH MyDispatch;", and the compiler then
// checks the definition's signature and calling convention.
typedef NTSTATUS NTAPI DRIVER_INITIALIZE(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
// Called once for each physical device object the driver is to serve. The driver typically creates
// its own device object here and attaches it to the stack of PhysicalDeviceObject.
typedef NTSTATUS NTAPI DRIVER_ADD_DEVICE(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
typedef VOID NTAPI DRIVER_UNLOAD(PDRIVER_OBJECT DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
// The status returned must agree with what was done to the IRP: STATUS_PENDING goes together with
// IoMarkIrpPending. After completing an IRP, the routine must return a status it saved, as the IRP
// may already be freed.
typedef NTSTATUS NTAPI DRIVER_DISPATCH(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
// Runs at DISPATCH_LEVEL with the IRP that is now DeviceObject->CurrentIrp. It returns nothing,
// since the outcome reaches the requestor through the IRP when it is completed.
typedef VOID NTAPI DRIVER_STARTIO(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_STARTIO* PDRIVER_STARTIO;
// Entered with the system cancel spin lock held. The routine must release it with
// IoReleaseCancelSpinLock, passing Irp->CancelIrql, before it completes the IRP.
typedef VOID NTAPI DRIVER_CANCEL(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;
// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion at this driver, which then owns the
// IRP again; other values let completion go on upwards. DeviceObject is NULL for a driver that
// allocated the IRP without a stack location of its own.
typedef NTSTATUS NTAPI IO_COMPLETION_ROUTINE(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;
typedef VOID NTAPI IO_WORKITEM_ROUTINE(PDEVICE_OBJECT DeviceObject, PVOID Context);
typedef IO_WORKITEM_ROUTINE* PIO_WORKITEM_ROUTINE;
// Receives the work item itself, so the routine can free it when done. The struct is named in full
// because PIO_WORKITEM is declared only further down.
typedef VOID NTAPI IO_WORKITEM_ROUTINE_EX(PVOID IoObject, PVOID Context, struct _IO_WORKITEM* IoWorkItem);
typedef IO_WORKITEM_ROUTINE_EX* PIO_WORKITEM_ROUTINE_EX;
// Irp and Context are the values given to IoRequestDpc. DeviceObject is the device whose embedded
// Dpc was queued.
typedef VOID NTAPI IO_DPC_ROUTINE(PKDPC Dpc, PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
typedef IO_DPC_ROUTINE* PIO_DPC_ROUTINE;

// ---------------------------------------------------------------------------
// Device queues (the queue behind IoStartPacket).

typedef struct _KDEVICE_QUEUE_ENTRY {
    // Links the entry into KDEVICE_QUEUE.DeviceListHead. For IRPs the entry lies inside the IRP's
    // Tail, so queueing needs no allocation and cannot fail for lack of memory.
    LIST_ENTRY DeviceListEntry;
    // Orders entries inserted by key, lowest first; plain insertion puts the entry at the tail.
    ULONG SortKey;
    // Tells whether the entry is on a queue now, so that KeRemoveEntryDeviceQueue can report FALSE
    // for an entry someone else has already taken off.
    BOOLEAN Inserted;
} KDEVICE_QUEUE_ENTRY, *PKDEVICE_QUEUE_ENTRY;

// A list together with a busy state. The packet in progress is not on the list, so an empty list
// does not mean an idle device.
typedef struct _KDEVICE_QUEUE {
    CSHORT Type;
    CSHORT Size;
    LIST_ENTRY DeviceListHead;
    KSPIN_LOCK Lock;
    // Set by the insert that finds the queue idle, and cleared by the remove that finds it empty.
    // With one packet in progress and none waiting, Busy is TRUE and the list is empty.
    BOOLEAN Busy;
} KDEVICE_QUEUE, *PKDEVICE_QUEUE;

// ---------------------------------------------------------------------------
// Driver and device objects.

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_QUERY_EA 0x07
#define IRP_MJ_SET_EA 0x08
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION 0x0b
#define IRP_MJ_DIRECTORY_CONTROL 0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL 0x0d
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
// An alias, so SCSI requests arrive through the same MajorFunction slot as internal device
// controls. A driver cannot install separate handlers for the two.
#define IRP_MJ_SCSI IRP_MJ_INTERNAL_DEVICE_CONTROL
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_LOCK_CONTROL 0x11
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_CREATE_MAILSLOT 0x13
#define IRP_MJ_QUERY_SECURITY 0x14
#define IRP_MJ_SET_SECURITY 0x15
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_DEVICE_CHANGE 0x18
#define IRP_MJ_QUERY_QUOTA 0x19
#define IRP_MJ_SET_QUOTA 0x1a
#define IRP_MJ_PNP 0x1b
#define IRP_MJ_PNP_POWER IRP_MJ_PNP
// The highest code, not the number of codes: tables indexed by major function need one more
// element, 0x1b + 1 = 28. Raising it grows DRIVER_OBJECT and breaks the size asserts below.
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

// Plug and Play minor codes.
#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS 0x07
#define IRP_MN_QUERY_INTERFACE 0x08
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_QUERY_RESOURCES 0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS 0x0B
#define IRP_MN_QUERY_DEVICE_TEXT 0x0C
#define IRP_MN_FILTER_RESOURCE_REQUIREMENTS 0x0D
// 0x0E is left unassigned, so this group of codes is not contiguous.
#define IRP_MN_READ_CONFIG 0x0F
#define IRP_MN_WRITE_CONFIG 0x10
#define IRP_MN_EJECT 0x11
#define IRP_MN_SET_LOCK 0x12
#define IRP_MN_QUERY_ID 0x13
#define IRP_MN_QUERY_PNP_DEVICE_STATE 0x14
#define IRP_MN_QUERY_BUS_INFORMATION 0x15
#define IRP_MN_DEVICE_USAGE_NOTIFICATION 0x16
#define IRP_MN_SURPRISE_REMOVAL 0x17
#define IRP_MN_QUERY_LEGACY_BUS_INFORMATION 0x18
#define IRP_MN_DEVICE_ENUMERATED 0x19

// Power minor codes.
#define IRP_MN_WAIT_WAKE 0x00
// Minor codes have a meaning only together with the major code. The value 0x02 is
// IRP_MN_REMOVE_DEVICE under PNP, IRP_MN_SET_POWER under POWER and IRP_MN_CHANGE_SINGLE_INSTANCE
// under SYSTEM_CONTROL, so test MajorFunction first.
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

// System-control (WMI) minor codes.
#define IRP_MN_QUERY_ALL_DATA 0x00
#define IRP_MN_QUERY_SINGLE_INSTANCE 0x01
#define IRP_MN_CHANGE_SINGLE_INSTANCE 0x02
#define IRP_MN_CHANGE_SINGLE_ITEM 0x03
#define IRP_MN_ENABLE_EVENTS 0x04
#define IRP_MN_DISABLE_EVENTS 0x05
#define IRP_MN_ENABLE_COLLECTION 0x06
#define IRP_MN_DISABLE_COLLECTION 0x07
#define IRP_MN_REGINFO 0x08
#define IRP_MN_EXECUTE_METHOD 0x09
// Follows 0x09 with a gap: 0x0a has no name here.
#define IRP_MN_REGINFO_EX 0x0b

// Internal device-control minor for SCSI requests.
#define IRP_MN_SCSI_CLASS 0x01

// Values for the PriorityBoost argument of IoCompleteRequest: how far the priority of the waiting
// thread is raised for a moment. Use 0 when the request was completed without waiting for the
// device.
#define IO_NO_INCREMENT 0
#define IO_DISK_INCREMENT 1
#define IO_SERIAL_INCREMENT 2

// The part of a driver's record that holds its AddDevice entry; a driver reaches it as
// DriverObject->DriverExtension.
typedef struct _DRIVER_EXTENSION {
    PDRIVER_OBJECT DriverObject;
    // Set by the driver in its initialisation routine, which a PnP driver must do before its
    // devices can be added.
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

// One per loaded driver. The driver's initialisation routine fills in DriverUnload, DriverStartIo
// and the MajorFunction table; requests are later dispatched through that table.
struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject; // newest first, linked through NextDevice
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    // Indexed directly by the stack location's MajorFunction, so the IRP_MJ values and the order
    // of this table are one contract.
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

// DEVICE_OBJECT.Flags
#define DO_VERIFY_VOLUME 0x00000002
// Together with DO_DIRECT_IO, this selects how read and write data arrive: in
// AssociatedIrp.SystemBuffer for buffered I/O, through MdlAddress for direct I/O, and as the raw
// address in UserBuffer when neither is set. Device controls ignore both and follow the method
// bits of their control code.
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_MAP_IO_BUFFER 0x00000020
#define DO_DEVICE_HAS_NAME 0x00000040
// Set on a new device object. A driver that creates the device in AddDevice must clear it once the
// device is ready, because until then others cannot open it or attach to it.
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_SHUTDOWN_REGISTERED 0x00000800
#define DO_BUS_ENUMERATED_DEVICE 0x00001000
// Asks for power IRPs at PASSIVE_LEVEL, so the driver may touch pageable memory while handling
// them. It must not be combined with DO_POWER_INRUSH.
#define DO_POWER_PAGABLE 0x00002000
#define DO_POWER_INRUSH 0x00004000
#define DO_DEVICE_TO_BE_RESET 0x04000000

// DEVICE_OBJECT.Characteristics
#define FILE_REMOVABLE_MEDIA 0x00000001
#define FILE_READ_ONLY_DEVICE 0x00000002
#define FILE_FLOPPY_DISKETTE 0x00000004
#define FILE_WRITE_ONCE_MEDIA 0x00000008
#define FILE_REMOTE_DEVICE 0x00000010
#define FILE_DEVICE_IS_MOUNTED 0x00000020
#define FILE_VIRTUAL_VOLUME 0x00000040
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080
// Applies the device's security descriptor also to opens that name something below the device.
// Without it, such opens reach the driver, which has to check access itself.
#define FILE_DEVICE_SECURE_OPEN 0x00000100
#define FILE_CHARACTERISTIC_PNP_DEVICE 0x00000800

// Device types.
#define FILE_DEVICE_CD_ROM 0x00000002
#define FILE_DEVICE_CONTROLLER 0x00000004
#define FILE_DEVICE_DISK 0x00000007
#define FILE_DEVICE_FILE_SYSTEM 0x00000009
#define FILE_DEVICE_NULL 0x00000015
#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_MASS_STORAGE 0x0000002d
#define FILE_DEVICE_BUS_EXTENDER 0x0000002a
#define FILE_DEVICE_ACPI 0x00000032
#define FILE_DEVICE_SD 0x00000055
// The value also forms the upper 16 bits of a control code made with CTL_CODE.
typedef ULONG DEVICE_TYPE;

// One layer of a device stack. NextDevice and AttachedDevice are independent chains: the first
// runs through the devices of one driver, the second runs upwards through a stack whose layers
// usually belong to different drivers.
struct _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT NextDevice;     // next device of the same driver
    PDEVICE_OBJECT AttachedDevice; // device attached above this one
    PIRP CurrentIrp;               // the IRP StartIo is working on
    PVOID Timer;
    ULONG Flags;
    ULONG Characteristics;
    PVOID Vpb;
    // The driver's private state for this device, of the size passed to IoCreateDevice. It lives
    // and dies with the device object, so it must not be used after the device is deleted.
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    // How many stack locations an IRP sent to this device needs. Attaching sets it to the lower
    // device's value plus one, so a device attached above one with StackSize 2 has 3. IRPs are
    // allocated with the StackSize of the device they are sent to.
    CCHAR StackSize;
    union {
        LIST_ENTRY ListEntry;
        // Sized to keep the following members in place: 9 * 8 = 0x48 bytes from 0x50 lead to
        // AlignmentRequirement at 0x98 on 64-bit, and 10 * 4 = 0x28 bytes from 0x34 lead to 0x5C
        // on 32-bit.
        PVOID Wcb[sizeof(PVOID) == 8 ? 9 : 10]; // room of a WAIT_CONTEXT_BLOCK
    } Queue;
    // A mask, the alignment minus one, so a buffer fits when (address & AlignmentRequirement) is
    // 0.
    ULONG AlignmentRequirement;
    // The queue IoStartPacket and IoStartNextPacket work on. It holds the waiting IRPs, while the
    // active one is in CurrentIrp.
    KDEVICE_QUEUE DeviceQueue;
    KDPC Dpc; // initialised by IoInitializeDpcRequest
    ULONG ActiveThreadCount;
    PVOID SecurityDescriptor;
    KEVENT DeviceLock;
    USHORT SectorSize;
    USHORT Spare1;
    struct _DEVOBJ_EXTENSION* DeviceObjectExtension;
    PVOID Reserved;
};

// Alignment requirements.
#define FILE_BYTE_ALIGNMENT 0x00000000
// These are masks and not sizes: 0x1 means 2-byte alignment, 0x3 means 4 and 0xf means 16. Byte
// alignment is 0, which any address satisfies.
#define FILE_WORD_ALIGNMENT 0x00000001
#define FILE_LONG_ALIGNMENT 0x00000003
#define FILE_QUAD_ALIGNMENT 0x00000007
#define FILE_OCTA_ALIGNMENT 0x0000000f

// One per open handle on a device: sent with CREATE, CLEANUP and CLOSE.
struct _FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVOID Vpb;
    // FsContext and FsContext2 are for the driver that handles the open. It can store per-open
    // state at CREATE, find it again through the stack location's FileObject, and must release it
    // by CLOSE.
    PVOID FsContext;
    PVOID FsContext2;
    PVOID SectionObjectPointer;
    PVOID PrivateCacheMap;
    NTSTATUS FinalStatus;
    struct _FILE_OBJECT* RelatedFileObject;
    BOOLEAN LockOperation;
    BOOLEAN DeletePending;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    BOOLEAN SharedRead;
    BOOLEAN SharedWrite;
    BOOLEAN SharedDelete;
    ULONG Flags;
    UNICODE_STRING FileName;
    LARGE_INTEGER CurrentByteOffset;
};

// ---------------------------------------------------------------------------
// Memory descriptor lists. On the host a page-frame entry holds the host page
// number of the page (its address >> PAGE_SHIFT), so DMA code can find the bytes.

struct _MDL {
    // Chains further MDLs of the same request. Code handed an MDL that may be part of a chain must
    // follow this link to see the whole buffer.
    struct _MDL* Next;
    CSHORT Size;
    // MDL_* bits that tell which other members may be used. They show whether the pages are locked
    // and whether MappedSystemVa is valid, so they have to change together with that state.
    CSHORT MdlFlags;
    PEPROCESS Process;
    // Meaningful only while MDL_MAPPED_TO_SYSTEM_VA or MDL_SOURCE_IS_NONPAGED_POOL is set in
    // MdlFlags, as MmGetSystemAddressForMdlSafe checks.
    PVOID MappedSystemVa;
    // The page-aligned start of the buffer; ByteOffset is the distance from there to the first
    // byte. A buffer at 0x12345 has StartVa 0x12000 and ByteOffset 0x345. The address belongs to
    // the process that supplied it, so code in another context uses a system mapping instead.
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
    // followed by the page-frame array
};

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
// Set while the pages are locked, from MmProbeAndLockPages until MmUnlockPages. MDLs built for
// nonpaged pool do not have it, and must not be unlocked.
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008
#define MDL_PARTIAL 0x0010
#define MDL_PARTIAL_HAS_BEEN_MAPPED 0x0020
#define MDL_IO_PAGE_READ 0x0040
#define MDL_WRITE_OPERATION 0x0080
#define MDL_LOCKED_PAGE_TABLES 0x0100
#define MDL_FREE_EXTRA_PTES 0x0200
#define MDL_DESCRIBES_AWE 0x0400
#define MDL_IO_SPACE 0x0800
#define MDL_NETWORK_HEADER 0x1000
#define MDL_MAPPING_CAN_FAIL 0x2000
#define MDL_ALLOCATED_MUST_SUCCEED 0x4000
#define MDL_INTERNAL 0x8000

// The array starts right behind the header, at 0x30 on 64-bit and 0x1C on 32-bit. The step is
// taken in whole MDL units, so the argument must have type PMDL; a PVOID or byte pointer would
// give a wrong address or not compile.
#define MmGetMdlPfnArray(mdl) ((PPFN_NUMBER)((mdl) + 1))
// In integers: a caller's buffer may start in the page at address 0, and pointer
// arithmetic on a null StartVa is undefined.
#define MmGetMdlVirtualAddress(mdl) ((PVOID)((ULONG_PTR)((mdl)->StartVa) + (mdl)->ByteOffset))
// Counts only this MDL, not the others linked through Next.
#define MmGetMdlByteCount(mdl) ((mdl)->ByteCount)
#define MmGetMdlByteOffset(mdl) ((mdl)->ByteOffset)
#define MmGetMdlBaseVa(mdl) ((mdl)->StartVa)
// Expands to no work and does not evaluate its argument, so the MDL's flags and mapping are left
// as they are.
#define MmPrepareMdlForReuse(mdl) ((void)0)
// Returns the existing system address if the MDL already has one, so repeated calls do not stack
// up mappings; otherwise it maps the pages. BugCheckOnFailure is passed as FALSE, so a shortage
// yields NULL and callers must test for it. The pages must be locked or come from nonpaged pool.
// The mdl argument is evaluated more than once.
#define MmGetSystemAddressForMdlSafe(mdl, priority)                                             \
    (((mdl)->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))                 \
         ? ((mdl)->MappedSystemVa)                                                               \
         : MmMapLockedPagesSpecifyCache((mdl), KernelMode, MmCached, NULL, FALSE, (priority)))

// The header plus one page-frame entry for each page the range touches. Two bytes at 0x1FFF touch
// two pages, so on 64-bit they need 0x30 + 2 * 8 = 0x40 bytes.
SIZE_T NTAPI MmSizeOfMdl(PVOID Base, SIZE_T Length);
// Fills in the header only, in memory of at least MmSizeOfMdl bytes. The page-frame array stays
// undefined until MmBuildMdlForNonPagedPool or MmProbeAndLockPages fills it.
VOID NTAPI MmInitializeMdl(PMDL MemoryDescriptorList, PVOID BaseVa, SIZE_T Length);
// Describes the range without locking or checking it, and returns NULL when there is no memory.
// When Irp is given, the MDL becomes Irp->MdlAddress, or is appended to the chain there if
// SecondaryBuffer is TRUE.
PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp);
// Frees the MDL, not the buffer it describes. Pages locked through it must be unlocked first.
VOID NTAPI IoFreeMdl(PMDL Mdl);
// Makes TargetMdl describe part of the range of SourceMdl by copying its page-frame entries, so
// the source must already be locked or built. The part must lie inside the source range and
// TargetMdl must have room for its pages. A Length of 0 means from VirtualAddress to the end of
// the source.
VOID NTAPI IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length);
// Fills the page-frame array for memory that is resident anyway, so no lock is taken and no
// MmUnlockPages follows. It sets MDL_SOURCE_IS_NONPAGED_POOL and MappedSystemVa, after which
// MmGetSystemAddressForMdlSafe answers without making a mapping.
VOID NTAPI MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
// Locks the pages an MDL describes. A user-mode range that is not accessible is a
// fault: Windows raises an exception there, which the Windows build cannot catch, so
// drivers lock user buffers through nt_probe_and_lock_user (nt/ext/user_buffer.h),
// which secures the range first. On the host an unguarded fault is a verifier failure.
VOID NTAPI MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation);
// Undoes one successful MmProbeAndLockPages. Call it after the last access by driver or device and
// before IoFreeMdl.
VOID NTAPI MmUnlockPages(PMDL MemoryDescriptorList);
// RequestedAddress only matters for UserMode mappings. For KernelMode, a failure returns NULL if
// BugCheckOnFailure is FALSE and stops the system if it is TRUE. Prefer
// MmGetSystemAddressForMdlSafe, which reuses a mapping that already exists.
PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                         MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                         ULONG BugCheckOnFailure, ULONG Priority);
// BaseAddress must be the address the mapping call returned for this same MDL.
VOID NTAPI MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);

// User address space: the highest address a user buffer may reach, and securing a
// user range (NULL when any page of it is not accessible for the access asked).
extern ULONG_PTR MmUserProbeAddress;
// Reads a variable, so it is not a compile-time constant and cannot be used in static_assert, case
// labels or array sizes.
#define MM_USER_PROBE_ADDRESS MmUserProbeAddress
#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
// ProbeMode is PAGE_READONLY or PAGE_READWRITE. Securing keeps the range from being freed or given
// a stricter protection; it neither keeps the pages resident nor stops the process from changing
// their contents. A non-NULL handle must go back to MmUnsecureVirtualMemory in the same process.
HANDLE NTAPI MmSecureVirtualMemory(PVOID Address, SIZE_T Size, ULONG ProbeMode);
VOID NTAPI MmUnsecureVirtualMemory(HANDLE SecureHandle);

// ---------------------------------------------------------------------------
// Stack-location parameter types shared with the PnP and power layers.

typedef enum _SYSTEM_POWER_STATE {
    // 0 means no state given, so the working state S0 is 1 and sleep state S3 is 4. Larger values
    // mean deeper states, which lets code compare them with < and >. PowerSystemMaximum is a bound
    // for arrays indexed by state.
    PowerSystemUnspecified = 0,
    PowerSystemWorking,
    PowerSystemSleeping1,
    PowerSystemSleeping2,
    PowerSystemSleeping3,
    PowerSystemHibernate,
    PowerSystemShutdown,
    PowerSystemMaximum
} SYSTEM_POWER_STATE, *PSYSTEM_POWER_STATE;

// The numbers are one above the names: D0, fully on, is 1 and D3 is 4. A larger value means less
// power, so "state > PowerDeviceD0" asks whether the device is in a low-power state.
typedef enum _DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0,
    PowerDeviceD1,
    PowerDeviceD2,
    PowerDeviceD3,
    PowerDeviceMaximum
} DEVICE_POWER_STATE, *PDEVICE_POWER_STATE;

// Carries no sign of which member is valid: the value 1 is PowerSystemWorking or PowerDeviceD0. A
// POWER_STATE_TYPE must always accompany it, as in the stack location's Power parameters.
typedef union _POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
} POWER_STATE, *PPOWER_STATE;

typedef enum _POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState } POWER_STATE_TYPE, *PPOWER_STATE_TYPE;

typedef enum _POWER_ACTION {
    PowerActionNone = 0,
    PowerActionReserved,
    PowerActionSleep,
    PowerActionHibernate,
    PowerActionShutdown,
    PowerActionShutdownReset,
    PowerActionShutdownOff,
    PowerActionWarmEject,
    PowerActionDisplayOff
} POWER_ACTION, *PPOWER_ACTION;

// The bit fields add up to 32 bits and overlay ContextAsUlong. Counting from the lowest bit,
// target state 4, effective state 4 and current state 1 give 0x00014400. The 4-bit state fields
// hold SYSTEM_POWER_STATE values, of which the largest, PowerSystemMaximum, is 7.
typedef struct _SYSTEM_POWER_STATE_CONTEXT {
    union {
        struct {
            ULONG Reserved1 : 8;
            ULONG TargetSystemState : 4;
            ULONG EffectiveSystemState : 4;
            ULONG CurrentSystemState : 4;
            ULONG IgnoreHibernationPath : 1;
            ULONG PseudoTransition : 1;
            ULONG KernelSoftReboot : 1;
            ULONG DirectedDripsTransition : 1;
            ULONG Reserved2 : 8;
        };
        ULONG ContextAsUlong;
    };
} SYSTEM_POWER_STATE_CONTEXT, *PSYSTEM_POWER_STATE_CONTEXT;

typedef enum _DEVICE_RELATION_TYPE {
    BusRelations,
    EjectionRelations,
    PowerRelations,
    RemovalRelations,
    TargetDeviceRelation,
    SingleBusRelations,
    TransportRelations
} DEVICE_RELATION_TYPE, *PDEVICE_RELATION_TYPE;

// Selects which string a bus driver returns. The hardware and compatible IDs are lists of
// NUL-terminated strings closed by an extra NUL, while the device and instance IDs are single
// strings.
typedef enum _BUS_QUERY_ID_TYPE {
    BusQueryDeviceID = 0,
    BusQueryHardwareIDs = 1,
    BusQueryCompatibleIDs = 2,
    BusQueryInstanceID = 3,
    BusQueryDeviceSerialNumber = 4,
    BusQueryContainerID = 5
} BUS_QUERY_ID_TYPE, *PBUS_QUERY_ID_TYPE;

typedef enum _DEVICE_TEXT_TYPE {
    DeviceTextDescription = 0,
    DeviceTextLocationInformation = 1
} DEVICE_TEXT_TYPE, *PDEVICE_TEXT_TYPE;
typedef ULONG LCID;

typedef enum _DEVICE_USAGE_NOTIFICATION_TYPE {
    DeviceUsageTypeUndefined,
    DeviceUsageTypePaging,
    DeviceUsageTypeHibernation,
    DeviceUsageTypeDumpFile,
    DeviceUsageTypeBoot,
    DeviceUsageTypePostDisplay,
    DeviceUsageTypeGuestAssigned
} DEVICE_USAGE_NOTIFICATION_TYPE;

// ---------------------------------------------------------------------------
// IRPs and stack locations.

// On 32-bit x86 the stack location is packed to 4 bytes (its LARGE_INTEGER
// parameters sit at 4-byte offsets); x64 keeps natural alignment.
#if defined(NT_HOST_32)
#pragma pack(push, 4)
#endif
// One driver's view of a request. MajorFunction and MinorFunction decide which member of
// Parameters is valid; reading another one reinterprets the same bytes. The locations form an
// array used from the highest address down, so the location of the next lower driver precedes this
// one in memory.
struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    // Holds the SL_* bits. The pending bit is set by the driver that owns this location, while the
    // invoke bits are set by the driver above, along with CompletionRoutine.
    UCHAR Control;
    union {
        struct {
            PVOID SecurityContext;
            ULONG Options;
            // ShareAccess has no alignment mark and so shares this member's slot: on 64-bit
            // FileAttributes is at 0x18, ShareAccess at 0x1A and EaLength at 0x20.
            USHORT POINTER_ALIGNMENT FileAttributes;
            USHORT ShareAccess;
            ULONG POINTER_ALIGNMENT EaLength;
        } Create;
        // On 32-bit ByteOffset is at 0x0C, which is not a multiple of 8; the 4-byte packing makes
        // that layout certain. Write has the same members in the same order.
        struct {
            ULONG Length;
            ULONG POINTER_ALIGNMENT Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG POINTER_ALIGNMENT Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        // The two lowest bits of IoControlCode tell where the data is. METHOD_BUFFERED uses one
        // SystemBuffer for input and output, so input must be read before output is written over
        // it. The direct methods pass the second buffer as an MDL. METHOD_NEITHER passes raw
        // addresses in Type3InputBuffer and the IRP's UserBuffer. Both lengths come from the
        // caller and must be checked before the buffers are used.
        struct {
            ULONG OutputBufferLength;
            ULONG POINTER_ALIGNMENT InputBufferLength;
            ULONG POINTER_ALIGNMENT IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            PSCSI_REQUEST_BLOCK_PTR Srb;
        } Scsi;
        // The list of devices is not returned here but through a pointer in the IRP's
        // IoStatus.Information.
        struct {
            DEVICE_RELATION_TYPE Type;
        } QueryDeviceRelations;
        // Interface points to a structure of the requestor, Size bytes long, which the driver that
        // supports InterfaceType and Version fills in. Compare Size before writing.
        struct {
            const GUID* InterfaceType;
            USHORT Size;
            USHORT Version;
            PINTERFACE Interface;
            PVOID InterfaceSpecificData;
        } QueryInterface;
        struct {
            PDEVICE_CAPABILITIES Capabilities;
        } DeviceCapabilities;
        struct {
            PIO_RESOURCE_REQUIREMENTS_LIST IoResourceRequirementList;
        } FilterResourceRequirements;
        struct {
            ULONG WhichSpace;
            PVOID Buffer;
            ULONG Offset;
            ULONG POINTER_ALIGNMENT Length;
        } ReadWriteConfig;
        struct {
            BOOLEAN Lock;
        } SetLock;
        struct {
            BUS_QUERY_ID_TYPE IdType;
        } QueryId;
        struct {
            DEVICE_TEXT_TYPE DeviceTextType;
            LCID POINTER_ALIGNMENT LocaleId;
        } QueryDeviceText;
        // InPath is TRUE when a special file is about to be placed on the device and FALSE when it
        // goes away, so drivers keep a count for each Type and not a single flag.
        struct {
            BOOLEAN InPath;
            BOOLEAN Reserved[3];
            DEVICE_USAGE_NOTIFICATION_TYPE POINTER_ALIGNMENT Type;
        } UsageNotification;
        struct {
            SYSTEM_POWER_STATE PowerState;
        } WaitWake;
        struct {
            PPOWER_SEQUENCE PowerSequence;
        } PowerSequence;
        // Type decides whether State holds a system or a device state. ShutdownType tells which
        // power action lies behind the change, for example a sleep and not a shutdown.
        struct {
            union {
                ULONG SystemContext;
                SYSTEM_POWER_STATE_CONTEXT SystemPowerStateContext;
            };
            POWER_STATE_TYPE POINTER_ALIGNMENT Type;
            POWER_STATE POINTER_ALIGNMENT State;
            POWER_ACTION POINTER_ALIGNMENT ShutdownType;
        } Power;
        // Both lists describe the same resources in the same order: first as the bus sees them,
        // then translated for the processor. Mapping registers and connecting interrupts use the
        // translated list. Either pointer is NULL when the device has no resources.
        struct {
            PCM_RESOURCE_LIST AllocatedResources;
            PCM_RESOURCE_LIST AllocatedResourcesTranslated;
        } StartDevice;
        struct {
            ULONG_PTR ProviderId;
            PVOID DataPath;
            ULONG BufferSize;
            PVOID Buffer;
        } WMI;
        // A generic view of four pointers. They give the union its full size, 0x20 bytes on 64-bit
        // and 0x10 on 32-bit, so a larger member would move DeviceObject and break the asserts.
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    // The device this location's driver was called with; IoCallDriver fills it in.
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    // Belongs to the driver above: IoSetCompletionRoutine stores a driver's routine in the
    // location of the next lower driver. It is called when completion passes this location on its
    // way up, if Control has an invoke bit that fits the result.
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};
#if defined(NT_HOST_32)
#pragma pack(pop)
#endif

// IO_STACK_LOCATION.Control
#define SL_PENDING_RETURNED 0x01
#define SL_ERROR_RETURNED 0x02
// The three invoke bits are independent: completion tests them against the final status and the
// IRP's Cancel flag. Without any of them the routine is not called.
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

// The fixed part of a request, shared by the drivers it passes through; its stack locations follow
// directly behind it in memory. Only the driver that currently holds the IRP may change it, and
// after passing it down or completing it a driver must not touch it.
struct _IRP {
    CSHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    // Which member is valid depends on the IRP: SystemBuffer for buffered I/O, MasterIrp in an
    // associated IRP, and IrpCount in the master, counting the associated IRPs still outstanding.
    union {
        PIRP MasterIrp;
        LONG IrpCount;
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    // During completion this mirrors SL_PENDING_RETURNED of the location just left. A completion
    // routine that lets completion continue has to call IoMarkIrpPending when it is TRUE, or the
    // pending state is lost for the drivers above.
    BOOLEAN PendingReturned;
    CHAR StackCount;
    // Runs downwards: a fresh IRP has StackCount + 1, which is one past the last location, and
    // each call to a lower driver subtracts one. It must always agree with
    // Tail.Overlay.CurrentStackLocation.
    CHAR CurrentLocation;
    // Set by IoCancelIrp and left set. A driver that queues an IRP must check it after installing
    // its cancel routine, because the cancel may have come before the routine was there.
    BOOLEAN Cancel;
    // The IRQL to pass to IoReleaseCancelSpinLock from inside a cancel routine.
    KIRQL CancelIrql;
    CCHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    union {
        struct {
            PIO_APC_ROUTINE UserApcRoutine;
            PVOID UserApcContext;
        } AsynchronousParameters;
        LARGE_INTEGER AllocationSize;
    } Overlay;
    // Exchange it with IoSetCancelRoutine and not by plain assignment: whoever takes out the
    // non-NULL value owns the right to complete the IRP.
    PDRIVER_CANCEL CancelRoutine;
    PVOID UserBuffer;
    // The views overlap, so only one is valid at a time: Overlay while drivers process the IRP,
    // Apc and CompletionKey once the I/O manager finishes it.
    union {
        struct {
            union {
                // Shares its bytes with DriverContext. Queueing the IRP on a device queue
                // overwrites the first three DriverContext pointers on 64-bit and all four on
                // 32-bit, so a driver using IoStartPacket cannot keep data there.
                KDEVICE_QUEUE_ENTRY DeviceQueueEntry;
                struct {
                    PVOID DriverContext[4];
                };
            };
            PETHREAD Thread;
            PCHAR AuxiliaryBuffer;
            struct {
                // Free for the driver that currently holds the IRP, typically to link it into its
                // own queue. It does not overlap DriverContext, so both can be used together.
                LIST_ENTRY ListEntry;
                union {
                    PIO_STACK_LOCATION CurrentStackLocation;
                    ULONG PacketType;
                };
            };
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
        // The largest view, which fixes the size of the IRP: 0x78 + 11 * 8 = 0xD0 on 64-bit and
        // 0x40 + 12 * 4 = 0x70 on 32-bit.
        PVOID Apc[sizeof(PVOID) == 8 ? 11 : 12]; // room of a KAPC
        PVOID CompletionKey;
    } Tail;
};

// IRP.Flags
#define IRP_NOCACHE 0x00000001
// Shares its value with IRP_MOUNT_COMPLETION, as IRP_INPUT_OPERATION does with
// IRP_SYNCHRONOUS_PAGING_IO below. The bit alone does not tell which is meant; the kind of request
// does.
#define IRP_PAGING_IO 0x00000002
#define IRP_MOUNT_COMPLETION 0x00000002
#define IRP_SYNCHRONOUS_API 0x00000004
#define IRP_ASSOCIATED_IRP 0x00000008
#define IRP_BUFFERED_IO 0x00000010
#define IRP_DEALLOCATE_BUFFER 0x00000020
#define IRP_INPUT_OPERATION 0x00000040
#define IRP_SYNCHRONOUS_PAGING_IO 0x00000040
#define IRP_CREATE_OPERATION 0x00000080
#define IRP_READ_OPERATION 0x00000100
#define IRP_WRITE_OPERATION 0x00000200
#define IRP_CLOSE_OPERATION 0x00000400
#define IRP_DEFER_IO_COMPLETION 0x00000800
#define IRP_OB_QUERY_NAME 0x00001000
#define IRP_HOLD_DEVICE_QUEUE 0x00002000

#define IoGetCurrentIrpStackLocation(irp) ((irp)->Tail.Overlay.CurrentStackLocation)
// Subtracts one because locations are used from high to low addresses. Nothing checks that a lower
// location exists: in the last driver of the stack the result points into the IRP itself.
#define IoGetNextIrpStackLocation(irp) ((irp)->Tail.Overlay.CurrentStackLocation - 1)
// On 64-bit three locations give 0xD0 + 3 * 0x48 = 0x1A8 bytes, on 32-bit 0x70 + 3 * 0x24 = 0xDC.
// The result is cut to 16 bits.
#define IoSizeOfIrp(stackSize) ((USHORT)(sizeof(IRP) + ((stackSize) * sizeof(IO_STACK_LOCATION))))
// Extracts bits 2 to 13, the 12-bit function number. For 0x222004 the mask leaves 0x2004 and the
// shift gives 0x801.
#define IoGetFunctionCodeFromCtlCode(code) (((ULONG)((code) & 0x3ffc)) >> 2)

// These act on stack locations the way the Windows inline routines do; the
// verifier checks their effect when the IRP next moves.
inline VOID IoSkipCurrentIrpStackLocation(PIRP Irp)
{
    // Steps back up by one, so that the step down in the following IoCallDriver lands on the same
    // location and the lower driver sees it unchanged. Counter and pointer must move together.
    // After this, do not set a completion routine or mark the IRP pending: "next" is now this
    // driver's own location, where the routine of the driver above is stored.
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}

// Steps down without calling a driver. The creator of an IRP uses it to get a location of its own
// for context, and must then have allocated one location more than the target's StackSize.
inline VOID IoSetNextIrpStackLocation(PIRP Irp)
{
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
}

// Prepares the next location for a driver that passes the request on and wants it back on
// completion. Call it before IoSetCompletionRoutine, since it clears the routine, and do not
// combine it with IoSkipCurrentIrpStackLocation.
inline VOID IoCopyCurrentIrpStackLocationToNext(PIRP Irp)
{
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = current->MajorFunction;
    next->MinorFunction = current->MinorFunction;
    next->Flags = current->Flags;
    // The current bits describe this driver's pending state and the routine of the driver above,
    // neither of which applies to the lower location.
    next->Control = 0;
    // Copies the whole union, whichever member is valid, so it works for any major function.
    next->Parameters = current->Parameters;
    next->DeviceObject = current->DeviceObject;
    next->FileObject = current->FileObject;
    // The current location's routine belongs to the driver above. Copying it would run that
    // routine twice, the first time at the wrong level.
    next->CompletionRoutine = NULL;
    next->Context = NULL;
}

// Registers the routine in the next lower location, so that location must exist and must already
// be filled in. The three flags choose for which outcomes the routine runs; with all of them FALSE
// it is stored but not called.
inline VOID IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                   BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->CompletionRoutine = CompletionRoutine;
    next->Context = Context;
    // Starts from zero so that flags from an earlier call do not remain. With all three arguments
    // TRUE the result is 0x40 | 0x80 | 0x20 = 0xE0.
    next->Control = 0;
    if (InvokeOnSuccess)
        next->Control |= SL_INVOKE_ON_SUCCESS;
    if (InvokeOnError)
        next->Control |= SL_INVOKE_ON_ERROR;
    if (InvokeOnCancel)
        next->Control |= SL_INVOKE_ON_CANCEL;
}

// Call it before the IRP is queued or handed to anything that might complete it: afterwards the
// IRP may be gone. The dispatch routine must then return STATUS_PENDING.
inline VOID IoMarkIrpPending(PIRP Irp)
{
    IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
}

// TRUE for conditions a user can put right, such as a missing or write-protected medium. The
// argument is evaluated up to six times, so pass a variable and not a call.
#define IoIsErrorUserInduced(status)                                                            \
    ((BOOLEAN)((status) == STATUS_DEVICE_NOT_READY || (status) == STATUS_IO_TIMEOUT ||           \
               (status) == STATUS_MEDIA_WRITE_PROTECTED || (status) == STATUS_NO_MEDIA_IN_DEVICE || \
               (status) == STATUS_UNRECOGNIZED_MEDIA || (status) == STATUS_VERIFY_REQUIRED))

// Unlike the inline routine, this keeps the driver from being unloaded until the completion
// routine has returned. It needs memory for that and can fail, in which case no routine is set, so
// check the status before sending the IRP.
NTSTATUS NTAPI IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                        PVOID Context, BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                        BOOLEAN InvokeOnCancel);
// Moves the IRP to its next location and calls the target driver's dispatch routine for that major
// function. The IRP may be completed and freed before this returns, so the caller must not read it
// afterwards unless a completion routine has kept it.
NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Set IoStatus before the call, remove any cancel routine, and hold no spin lock a completion
// routine might need. The IRP no longer belongs to the caller once this is called.
VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
VOID NTAPI IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
// Returns NULL when memory is short. The caller owns the IRP: its completion routine must return
// STATUS_MORE_PROCESSING_REQUIRED, and IoFreeIrp follows once the IRP is no longer in use.
PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
// For memory the driver allocated itself. PacketSize is IoSizeOfIrp(StackSize), and anything
// stored in the IRP before is cleared.
VOID NTAPI IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize);
VOID NTAPI IoFreeIrp(PIRP Irp);
// Resets an IRP from IoAllocateIrp for another trip, with Status as its initial IoStatus.Status.
// The driver must own the IRP again at that point.
VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Status);
// The I/O manager frees this IRP when it completes, so the caller must not call IoFreeIrp on it
// after sending. Event and IoStatusBlock are written at completion; if they are on the caller's
// stack, the caller must wait for Event whenever IoCallDriver returns STATUS_PENDING.
// InternalDeviceIoControl selects the internal major code. Returns NULL on failure.
PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                         ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                         BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                         PIO_STATUS_BLOCK IoStatusBlock);
PIRP NTAPI IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                        PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock);
// Sets Cancel, takes out the cancel routine and calls it if there was one. TRUE means that a
// routine was called, not that the IRP has completed; FALSE means the IRP had no cancel routine
// but is still marked.
BOOLEAN NTAPI IoCancelIrp(PIRP Irp);
// Swaps the routine atomically and returns the old one. If a driver clears its routine and gets
// NULL back, cancellation has already claimed the IRP and the driver must leave its completion to
// the cancel routine.
PDRIVER_CANCEL NTAPI IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine);
// One lock for the whole system, so hold it only briefly. The cancel-safe queues below use the
// driver's own lock for queue handling.
VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql);
VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql);
BOOLEAN NTAPI IoIs32bitProcess(PIRP Irp);
// Prepares the Dpc inside the device object and has to run before the first IoRequestDpc. As a
// device has only one, requests made while it is still queued merge into one run, and the routine
// must look for all finished work.
VOID NTAPI IoInitializeDpcRequest(PDEVICE_OBJECT DeviceObject, PIO_DPC_ROUTINE DpcRoutine);
VOID NTAPI IoRequestDpc(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

// ---------------------------------------------------------------------------
// Device-control codes.

#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((ULONG)(DeviceType) << 16) | ((ULONG)(Access) << 14) | ((ULONG)(Function) << 2) | (ULONG)(Method))
// The inverse of the shift in CTL_CODE: 0x222004 gives 0x22, which is FILE_DEVICE_UNKNOWN.
#define DEVICE_TYPE_FROM_CTL_CODE(code) (((ULONG)(code) & 0xffff0000) >> 16)
// The low two bits, one of the four METHOD_ values.
#define METHOD_FROM_CTL_CODE(code) ((ULONG)((code) & 3))
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define METHOD_DIRECT_TO_HARDWARE METHOD_IN_DIRECT
#define METHOD_DIRECT_FROM_HARDWARE METHOD_OUT_DIRECT
#define FILE_ANY_ACCESS 0
#define FILE_SPECIAL_ACCESS FILE_ANY_ACCESS
// Two bits, placed at bit 14 by CTL_CODE. They name the access the handle must have been opened
// with, and may be combined: 0x3 requires both read and write.
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002

// ---------------------------------------------------------------------------
// Driver and device object management.

NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                              DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                              PDEVICE_OBJECT* DeviceObject);
// Detach the device from its stack first. The extension goes with the object, so everything that
// uses it, such as timers, DPCs and work items, must have finished.
VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
// Attaches to the top of the stack TargetDevice belongs to and returns the device that was on top,
// which need not be TargetDevice. Keep the result: IRPs are passed down to it and IoDetachDevice
// needs it. NULL means that nothing was attached.
PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice);
// Takes the lower device returned by IoAttachDeviceToDeviceStack, not the caller's own device.
VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice);
// Returns the top of the stack with a reference the caller drops with ObDereferenceObject.
PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);
// The reference is held on the file object, so release that with ObDereferenceObject; dropping it
// also ends the claim to the device pointer.
NTSTATUS NTAPI IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess,
                                        PFILE_OBJECT* FileObject, PDEVICE_OBJECT* DeviceObject);
NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);
// Makes the device receive IRP_MJ_SHUTDOWN. Undo it before the device is deleted.
NTSTATUS NTAPI IoRegisterShutdownNotification(PDEVICE_OBJECT DeviceObject);
VOID NTAPI IoUnregisterShutdownNotification(PDEVICE_OBJECT DeviceObject);

#define WMIREG_ACTION_REGISTER 1
#define WMIREG_ACTION_DEREGISTER 2
#define WMIREG_ACTION_REREGISTER 3
#define WMIREG_ACTION_UPDATE_GUIDS 4
NTSTATUS NTAPI IoWMIRegistrationControl(PDEVICE_OBJECT DeviceObject, ULONG Action);
BOOLEAN NTAPI IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion);

// ---------------------------------------------------------------------------
// Device interfaces, properties and registry keys of a device.

NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                         PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName);
// Takes the link name that IoRegisterDeviceInterface returned. Registration alone does not make
// the interface visible: enable it when the device has started and disable it when the device goes
// away.
NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);
NTSTATUS NTAPI IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING SymbolicLinkName, ACCESS_MASK DesiredAccess,
                                                PHANDLE DeviceInterfaceKey);

typedef enum _DEVICE_REGISTRY_PROPERTY {
    DevicePropertyDeviceDescription = 0x0,
    DevicePropertyHardwareID = 0x1,
    DevicePropertyCompatibleIDs = 0x2,
    DevicePropertyBootConfiguration = 0x3,
    DevicePropertyBootConfigurationTranslated = 0x4,
    DevicePropertyClassName = 0x5,
    DevicePropertyClassGuid = 0x6,
    DevicePropertyDriverKeyName = 0x7,
    DevicePropertyManufacturer = 0x8,
    DevicePropertyFriendlyName = 0x9,
    DevicePropertyLocationInformation = 0xa,
    DevicePropertyPhysicalDeviceObjectName = 0xb,
    DevicePropertyBusTypeGuid = 0xc,
    DevicePropertyLegacyBusType = 0xd,
    DevicePropertyBusNumber = 0xe,
    DevicePropertyEnumeratorName = 0xf,
    DevicePropertyAddress = 0x10,
    DevicePropertyUINumber = 0x11,
    DevicePropertyInstallState = 0x12,
    DevicePropertyRemovalPolicy = 0x13,
    DevicePropertyResourceRequirements = 0x14,
    DevicePropertyAllocatedResources = 0x15,
    DevicePropertyContainerID = 0x16
} DEVICE_REGISTRY_PROPERTY;

// Fills PropertyBuffer from the PDO's property; STATUS_BUFFER_TOO_SMALL with
// ResultLength set when it does not fit, STATUS_OBJECT_NAME_NOT_FOUND when the
// device has no such property, STATUS_INVALID_DEVICE_REQUEST for a device that
// is not a PDO.
NTSTATUS NTAPI IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                   ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength);

// Choose either the device or the driver key; the hardware-profile value is a modifier to OR with
// one of them.
#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4
// On success the caller owns the key handle and closes it with ZwClose.
NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                       PHANDLE DevInstRegKey);

// ---------------------------------------------------------------------------
// Work items, run by the system worker threads.

typedef struct _IO_WORKITEM IO_WORKITEM, *PIO_WORKITEM;
typedef enum _WORK_QUEUE_TYPE {
    CriticalWorkQueue,
    DelayedWorkQueue,
    HyperCriticalWorkQueue,
    NormalWorkQueue,
    BackgroundWorkQueue,
    RealTimeWorkQueue,
    SuperCriticalWorkQueue,
    MaximumWorkQueue
} WORK_QUEUE_TYPE;

// Returns NULL when memory is short. The item is bound to DeviceObject, which is what an
// IO_WORKITEM_ROUTINE receives.
PIO_WORKITEM NTAPI IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject);
// Not allowed while the item is still queued. The routine itself may free it, since the item is
// off the queue by then.
VOID NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem);
// Returns at once; the routine runs later at PASSIVE_LEVEL. The device object stays referenced
// until the routine returns. An item can be queued only once at a time, so it may be queued again
// only after its routine has started.
VOID NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                           PVOID Context);
VOID NTAPI IoQueueWorkItemEx(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE_EX WorkerRoutine,
                             WORK_QUEUE_TYPE QueueType, PVOID Context);
// For drivers that place the item in memory of their own, as the structure is opaque here.
ULONG NTAPI IoSizeofWorkItem(VOID);

// ---------------------------------------------------------------------------
// StartIo and device queues.

VOID NTAPI IoStartPacket(PDEVICE_OBJECT DeviceObject, PIRP Irp, PULONG Key, PDRIVER_CANCEL CancelFunction);
// Called when the current packet is finished: it takes the next IRP from the queue and starts it,
// or marks the device idle. Without this call the queue stays busy and later packets wait forever.
// Cancelable must be TRUE if IoStartPacket was given a cancel function.
VOID NTAPI IoStartNextPacket(PDEVICE_OBJECT DeviceObject, BOOLEAN Cancelable);
VOID NTAPI IoStartNextPacketByKey(PDEVICE_OBJECT DeviceObject, BOOLEAN Cancelable, ULONG Key);
// DeferredStartIo keeps IoStartNextPacket from calling StartIo again while StartIo is still
// running, which bounds stack use when requests finish immediately.
VOID NTAPI IoSetStartIoAttributes(PDEVICE_OBJECT DeviceObject, BOOLEAN DeferredStartIo, BOOLEAN NonCancelable);

VOID NTAPI KeInitializeDeviceQueue(PKDEVICE_QUEUE DeviceQueue);
// FALSE when the queue was idle: it is marked busy and the entry is not queued.
BOOLEAN NTAPI KeInsertDeviceQueue(PKDEVICE_QUEUE DeviceQueue, PKDEVICE_QUEUE_ENTRY DeviceQueueEntry);
// The same idle rule as KeInsertDeviceQueue: on FALSE the entry is not queued and the caller must
// start it itself.
BOOLEAN NTAPI KeInsertByKeyDeviceQueue(PKDEVICE_QUEUE DeviceQueue, PKDEVICE_QUEUE_ENTRY DeviceQueueEntry,
                                       ULONG SortKey);
// NULL when the queue is empty: it is then marked idle.
PKDEVICE_QUEUE_ENTRY NTAPI KeRemoveDeviceQueue(PKDEVICE_QUEUE DeviceQueue);
// Takes the first entry whose key is at least SortKey, or the head of the queue if there is none.
// Passing the last position served gives a one-way sweep: with keys 10, 20, 30 and SortKey 15 it
// returns 20, and with 40 it returns 10.
PKDEVICE_QUEUE_ENTRY NTAPI KeRemoveByKeyDeviceQueue(PKDEVICE_QUEUE DeviceQueue, ULONG SortKey);
BOOLEAN NTAPI KeRemoveEntryDeviceQueue(PKDEVICE_QUEUE DeviceQueue, PKDEVICE_QUEUE_ENTRY DeviceQueueEntry);

// ---------------------------------------------------------------------------
// Cancel-safe queues.

#define IO_TYPE_CSQ_IRP_CONTEXT 1
#define IO_TYPE_CSQ 2
#define IO_TYPE_CSQ_EX 3

typedef struct _IO_CSQ IO_CSQ, *PIO_CSQ;

// Ties one IRP to its place in a queue so that IoCsqRemoveIrp can ask for exactly that one. It
// must stay valid while the IRP is queued, and each queued IRP needs its own.
typedef struct _IO_CSQ_IRP_CONTEXT {
    ULONG Type;
    PIRP Irp;
    PIO_CSQ Csq;
} IO_CSQ_IRP_CONTEXT, *PIO_CSQ_IRP_CONTEXT;

typedef VOID NTAPI IO_CSQ_INSERT_IRP(PIO_CSQ Csq, PIRP Irp);
typedef IO_CSQ_INSERT_IRP* PIO_CSQ_INSERT_IRP;
// Can refuse the IRP: with a failure status it is not queued, and IoCsqInsertIrpEx hands that
// status back to its caller.
typedef NTSTATUS NTAPI IO_CSQ_INSERT_IRP_EX(PIO_CSQ Csq, PIRP Irp, PVOID InsertContext);
typedef IO_CSQ_INSERT_IRP_EX* PIO_CSQ_INSERT_IRP_EX;
typedef VOID NTAPI IO_CSQ_REMOVE_IRP(PIO_CSQ Csq, PIRP Irp);
typedef IO_CSQ_REMOVE_IRP* PIO_CSQ_REMOVE_IRP;
// Finds an IRP without removing it. Irp is NULL to start at the head, otherwise the search goes on
// behind it; PeekContext carries the driver's match criterion. It returns NULL when nothing
// matches and runs with the queue lock held.
typedef PIRP NTAPI IO_CSQ_PEEK_NEXT_IRP(PIO_CSQ Csq, PIRP Irp, PVOID PeekContext);
typedef IO_CSQ_PEEK_NEXT_IRP* PIO_CSQ_PEEK_NEXT_IRP;
// Stores the old IRQL through Irql, and the same value comes back in the release callback. A lock
// that does not change the IRQL may ignore it.
typedef VOID NTAPI IO_CSQ_ACQUIRE_LOCK(PIO_CSQ Csq, PKIRQL Irql);
typedef IO_CSQ_ACQUIRE_LOCK* PIO_CSQ_ACQUIRE_LOCK;
typedef VOID NTAPI IO_CSQ_RELEASE_LOCK(PIO_CSQ Csq, KIRQL Irql);
typedef IO_CSQ_RELEASE_LOCK* PIO_CSQ_RELEASE_LOCK;
// Completes an IRP cancelled while queued, normally with STATUS_CANCELLED. It has already been
// removed from the queue.
typedef VOID NTAPI IO_CSQ_COMPLETE_CANCELED_IRP(PIO_CSQ Csq, PIRP Irp);
typedef IO_CSQ_COMPLETE_CANCELED_IRP* PIO_CSQ_COMPLETE_CANCELED_IRP;

// The driver supplies the storage and the lock through these callbacks, and the library handles
// the race between removal and cancellation. A driver usually embeds this record in its own
// structure and gets back to that from the Csq pointer. Insert, remove and peek run between the
// lock callbacks, so they must not take the lock themselves.
struct _IO_CSQ {
    ULONG Type;
    PIO_CSQ_INSERT_IRP CsqInsertIrp; // or a PIO_CSQ_INSERT_IRP_EX when Type is IO_TYPE_CSQ_EX
    PIO_CSQ_REMOVE_IRP CsqRemoveIrp;
    PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp;
    PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock;
    PIO_CSQ_RELEASE_LOCK CsqReleaseLock;
    PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp;
    PVOID ReservePointer;
};

NTSTATUS NTAPI IoCsqInitialize(PIO_CSQ Csq, PIO_CSQ_INSERT_IRP CsqInsertIrp, PIO_CSQ_REMOVE_IRP CsqRemoveIrp,
                               PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp, PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock,
                               PIO_CSQ_RELEASE_LOCK CsqReleaseLock,
                               PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp);
NTSTATUS NTAPI IoCsqInitializeEx(PIO_CSQ Csq, PIO_CSQ_INSERT_IRP_EX CsqInsertIrp, PIO_CSQ_REMOVE_IRP CsqRemoveIrp,
                                 PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp, PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock,
                                 PIO_CSQ_RELEASE_LOCK CsqReleaseLock,
                                 PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp);
// Marks the IRP pending and queues it, so the dispatch routine must return STATUS_PENDING and
// leave the IRP alone afterwards. Context may be NULL if the IRP will not be removed individually.
VOID NTAPI IoCsqInsertIrp(PIO_CSQ Csq, PIRP Irp, PIO_CSQ_IRP_CONTEXT Context);
NTSTATUS NTAPI IoCsqInsertIrpEx(PIO_CSQ Csq, PIRP Irp, PIO_CSQ_IRP_CONTEXT Context, PVOID InsertContext);
// Returns NULL when the IRP has already left the queue, for instance because it was cancelled. The
// caller must then not complete it.
PIRP NTAPI IoCsqRemoveIrp(PIO_CSQ Csq, PIO_CSQ_IRP_CONTEXT Context);
// Peeks for a match and skips IRPs already being cancelled. A returned IRP has no cancel routine
// any more and belongs to the caller; NULL means none was found.
PIRP NTAPI IoCsqRemoveNextIrp(PIO_CSQ Csq, PVOID PeekContext);

// ---------------------------------------------------------------------------
// Remove locks.

typedef struct _IO_REMOVE_LOCK {
    // Once set, new acquisitions fail, while those already granted stay valid until they are
    // released.
    BOOLEAN Removed;
    BOOLEAN Reserved[3];
    LONG IoCount;
    KEVENT RemoveEvent; // signalled when the last reference goes after removal
} IO_REMOVE_LOCK, *PIO_REMOVE_LOCK;

VOID NTAPI IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes,
                                    ULONG HighWatermark, ULONG RemlockSize);
// Returns STATUS_DELETE_PENDING once removal has begun. A failed acquisition must not be released,
// and the request should then be completed with that status.
NTSTATUS NTAPI IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, PCSTR File, ULONG Line,
                                     ULONG RemlockSize);
VOID NTAPI IoReleaseRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize);
// For the remove handler, which must hold an acquisition itself: this gives it up, blocks new ones
// and waits until the others are released. Holding a second one on the same thread would wait
// forever.
VOID NTAPI IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize);
// The wrappers pass sizeof so that the size always matches the record compiled into the driver;
// each call on a lock must use the same size.
#define IoInitializeRemoveLock(Lock, Tag, Maxmin, HighWater) \
    IoInitializeRemoveLockEx(Lock, Tag, Maxmin, HighWater, sizeof(IO_REMOVE_LOCK))
// Records the calling file and line, so it has to remain a macro: in a function they would name
// the function's own place.
#define IoAcquireRemoveLock(RemoveLock, Tag) \
    IoAcquireRemoveLockEx(RemoveLock, Tag, __FILE__, __LINE__, sizeof(IO_REMOVE_LOCK))
#define IoReleaseRemoveLock(RemoveLock, Tag) IoReleaseRemoveLockEx(RemoveLock, Tag, sizeof(IO_REMOVE_LOCK))
#define IoReleaseRemoveLockAndWait(RemoveLock, Tag) \
    IoReleaseRemoveLockAndWaitEx(RemoveLock, Tag, sizeof(IO_REMOVE_LOCK))

// ---------------------------------------------------------------------------
// The requestor's privileges.

typedef struct _LUID {
    // A 64-bit number in two halves, of which only the upper is signed.
    ULONG LowPart;
    LONG HighPart;
} LUID, *PLUID;

// Widens a 32-bit number with its sign: 10 gives LowPart 10 and HighPart 0, and -1 gives LowPart
// 0xFFFFFFFF and HighPart -1. The SE_ constants below become LUIDs for SeSinglePrivilegeCheck this
// way.
inline LUID RtlConvertLongToLuid(LONG Long)
{
    LUID luid;
    luid.LowPart = (ULONG)Long;
    luid.HighPart = Long < 0 ? -1 : 0;
    return luid;
}

#define SE_CREATE_TOKEN_PRIVILEGE 2
#define SE_TCB_PRIVILEGE 7
#define SE_SECURITY_PRIVILEGE 8
#define SE_LOAD_DRIVER_PRIVILEGE 10
#define SE_SYSTEM_PROFILE_PRIVILEGE 11
#define SE_BACKUP_PRIVILEGE 17
#define SE_RESTORE_PRIVILEGE 18
#define SE_SHUTDOWN_PRIVILEGE 19
#define SE_MANAGE_VOLUME_PRIVILEGE 28

// TRUE when the requestor holds the privilege: always for KernelMode, and for
// UserMode when the calling process's token has it (administrators hold
// SE_LOAD_DRIVER_PRIVILEGE, ordinary users do not).
BOOLEAN NTAPI SeSinglePrivilegeCheck(LUID PrivilegeValue, KPROCESSOR_MODE PreviousMode);

// ---------------------------------------------------------------------------
// Object names.

// Followed by the name's characters, NUL-terminated; Name.Buffer points at them.
typedef struct _OBJECT_NAME_INFORMATION {
    // Must stay the first and only member, as the characters are stored in the same
    // caller-supplied buffer behind it. Name.Buffer points into that buffer, so copying just this
    // record leaves a pointer into the old one.
    UNICODE_STRING Name;
} OBJECT_NAME_INFORMATION, *POBJECT_NAME_INFORMATION;

// The name of a device object ("\Device\X" as created) or of a registry key object
// (its full path, "\REGISTRY\MACHINE\..."); other objects have an empty name.
// A buffer shorter than the whole record gives STATUS_INFO_LENGTH_MISMATCH and
// nothing written; *ReturnLength is always the size of the whole record.
NTSTATUS NTAPI ObQueryNameString(PVOID Object, POBJECT_NAME_INFORMATION ObjectNameInfo, ULONG Length,
                                 PULONG ReturnLength);

// ---------------------------------------------------------------------------
// Files: opening a file or directory by path to learn whether it exists.

// Access rights on files and directories.
#define FILE_READ_DATA 0x0001
// The same bit as FILE_READ_DATA: the specific rights change meaning with the object, and the
// paired names below say which one applies to files and which to directories.
#define FILE_LIST_DIRECTORY 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_ADD_FILE 0x0002
#define FILE_APPEND_DATA 0x0004
#define FILE_ADD_SUBDIRECTORY 0x0004
#define FILE_READ_EA 0x0008
#define FILE_WRITE_EA 0x0010
#define FILE_EXECUTE 0x0020
#define FILE_TRAVERSE 0x0020
#define FILE_DELETE_CHILD 0x0040
#define FILE_READ_ATTRIBUTES 0x0080
#define FILE_WRITE_ATTRIBUTES 0x0100
// 0x1FF covers the nine specific rights above, bits 0 to 8.
#define FILE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF)
// Includes SYNCHRONIZE, which a handle needs for the synchronous create options below.
#define FILE_GENERIC_READ (STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE)
#define FILE_GENERIC_WRITE                                                                                        \
    (STANDARD_RIGHTS_WRITE | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | FILE_APPEND_DATA | \
     SYNCHRONIZE)
#define FILE_GENERIC_EXECUTE (STANDARD_RIGHTS_EXECUTE | FILE_READ_ATTRIBUTES | FILE_EXECUTE | SYNCHRONIZE)

// Sharing.
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#define FILE_SHARE_VALID_FLAGS 0x00000007

// Attributes.
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
// Meaningful only on its own; it stands for having no other attribute.
#define FILE_ATTRIBUTE_NORMAL 0x00000080

// Create dispositions, and what IoStatusBlock->Information says happened.
#define FILE_SUPERSEDE 0x00000000
// Dispositions say what is wanted and the results further down what happened, in separate
// numberings: FILE_OVERWRITE is 4 but FILE_OVERWRITTEN is 3. Do not compare one with the other.
#define FILE_OPEN 0x00000001
#define FILE_CREATE 0x00000002
#define FILE_OPEN_IF 0x00000003
#define FILE_OVERWRITE 0x00000004
#define FILE_OVERWRITE_IF 0x00000005
#define FILE_SUPERSEDED 0x00000000
#define FILE_OPENED 0x00000001
#define FILE_CREATED 0x00000002
#define FILE_OVERWRITTEN 0x00000003
#define FILE_EXISTS 0x00000004
#define FILE_DOES_NOT_EXIST 0x00000005

// Create options.
#define FILE_DIRECTORY_FILE 0x00000001
#define FILE_WRITE_THROUGH 0x00000002
#define FILE_SEQUENTIAL_ONLY 0x00000004
#define FILE_NO_INTERMEDIATE_BUFFERING 0x00000008
#define FILE_SYNCHRONOUS_IO_ALERT 0x00000010
// Makes calls on the handle wait for their I/O, and requires SYNCHRONIZE in the desired access.
// Use at most one of the two synchronous options.
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
// Fails the open if the path names a directory, as FILE_DIRECTORY_FILE does for a plain file; the
// two exclude each other. With neither, both kinds can be opened.
#define FILE_NON_DIRECTORY_FILE 0x00000040

// Opens a file or directory of the simulated volumes (ntsim/file_namespace.h) by
// an absolute path ("\SystemRoot\...", "\??\C:\..."). The volumes are
// write-protected: creating, overwriting and write or delete access give
// STATUS_MEDIA_WRITE_PROTECTED. A missing file gives STATUS_OBJECT_NAME_NOT_FOUND,
// a missing directory on the way STATUS_OBJECT_PATH_NOT_FOUND. The handle closes
// with ZwClose. PASSIVE_LEVEL only.
NTSYSAPI NTSTATUS NTAPI ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                     PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize,
                                     ULONG FileAttributes, ULONG ShareAccess, ULONG CreateDisposition,
                                     ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength);
// Opens only what exists, like ZwCreateFile with FILE_OPEN, so it needs no disposition, attributes
// or allocation size.
NTSYSAPI NTSTATUS NTAPI ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                   PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions);

// ---------------------------------------------------------------------------
// Layouts drivers and the Windows build rely on.

#if defined(NT_HOST_64)
static_assert(sizeof(IO_STATUS_BLOCK) == 0x10, "IO_STATUS_BLOCK layout");
// A changed, added or reordered member stops the build here instead of making drivers read wrong
// offsets at run time.
static_assert(offsetof(IRP, MdlAddress) == 0x08 && offsetof(IRP, Flags) == 0x10 && offsetof(IRP, AssociatedIrp) == 0x18 &&
                  offsetof(IRP, IoStatus) == 0x30 && offsetof(IRP, RequestorMode) == 0x40 &&
                  offsetof(IRP, Cancel) == 0x44 && offsetof(IRP, UserIosb) == 0x48 && offsetof(IRP, UserEvent) == 0x50 &&
                  offsetof(IRP, CancelRoutine) == 0x68 && offsetof(IRP, UserBuffer) == 0x70,
              "IRP layout");
static_assert(offsetof(IRP, Tail.Overlay.DriverContext) == 0x78 && offsetof(IRP, Tail.Overlay.Thread) == 0x98 &&
                  offsetof(IRP, Tail.Overlay.ListEntry) == 0xA8 &&
                  offsetof(IRP, Tail.Overlay.CurrentStackLocation) == 0xB8 &&
                  offsetof(IRP, Tail.Overlay.OriginalFileObject) == 0xC0 && sizeof(IRP) == 0xD0,
              "IRP tail layout");
// Parameters fills 0x08 to 0x28, exactly the four pointers of Others.
static_assert(sizeof(IO_STACK_LOCATION) == 0x48 && offsetof(IO_STACK_LOCATION, Parameters) == 0x08 &&
                  offsetof(IO_STACK_LOCATION, DeviceObject) == 0x28 && offsetof(IO_STACK_LOCATION, FileObject) == 0x30 &&
                  offsetof(IO_STACK_LOCATION, CompletionRoutine) == 0x38 && offsetof(IO_STACK_LOCATION, Context) == 0x40,
              "IO_STACK_LOCATION layout");
// These offsets depend on POINTER_ALIGNMENT: without it, InputBufferLength would be at 0x0C and
// not at 0x10.
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Read.Key) == 0x10 &&
                  offsetof(IO_STACK_LOCATION, Parameters.Read.ByteOffset) == 0x18 &&
                  offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.InputBufferLength) == 0x10 &&
                  offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) == 0x18 &&
                  offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.Type3InputBuffer) == 0x20 &&
                  offsetof(IO_STACK_LOCATION, Parameters.Power.Type) == 0x10 &&
                  offsetof(IO_STACK_LOCATION, Parameters.Power.State) == 0x18 &&
                  offsetof(IO_STACK_LOCATION, Parameters.Power.ShutdownType) == 0x20 &&
                  offsetof(IO_STACK_LOCATION, Parameters.QueryInterface.Size) == 0x10 &&
                  offsetof(IO_STACK_LOCATION, Parameters.QueryInterface.Interface) == 0x18 &&
                  offsetof(IO_STACK_LOCATION, Parameters.Create.Options) == 0x10 &&
                  offsetof(IO_STACK_LOCATION, Parameters.Create.EaLength) == 0x20 &&
                  offsetof(IO_STACK_LOCATION, Parameters.ReadWriteConfig.Length) == 0x20,
              "IO_STACK_LOCATION parameter layout");
// The size matters as well as the offsets, because MmGetMdlPfnArray finds the page frames directly
// behind the header.
static_assert(sizeof(MDL) == 0x30 && offsetof(MDL, MdlFlags) == 0x0A && offsetof(MDL, Process) == 0x10 &&
                  offsetof(MDL, MappedSystemVa) == 0x18 && offsetof(MDL, StartVa) == 0x20 &&
                  offsetof(MDL, ByteCount) == 0x28 && offsetof(MDL, ByteOffset) == 0x2C,
              "MDL layout");
static_assert(sizeof(DEVICE_OBJECT) == 0x148 && offsetof(DEVICE_OBJECT, CurrentIrp) == 0x20 &&
                  offsetof(DEVICE_OBJECT, Flags) == 0x30 && offsetof(DEVICE_OBJECT, DeviceExtension) == 0x40 &&
                  offsetof(DEVICE_OBJECT, StackSize) == 0x4C && offsetof(DEVICE_OBJECT, AlignmentRequirement) == 0x98 &&
                  offsetof(DEVICE_OBJECT, DeviceQueue) == 0xA0 && offsetof(DEVICE_OBJECT, Dpc) == 0xC8,
              "DEVICE_OBJECT layout");
// 0x70 plus 28 table entries of 8 bytes gives 0x150.
static_assert(sizeof(DRIVER_OBJECT) == 0x150 && offsetof(DRIVER_OBJECT, DriverExtension) == 0x30 &&
                  offsetof(DRIVER_OBJECT, DriverStartIo) == 0x60 && offsetof(DRIVER_OBJECT, DriverUnload) == 0x68 &&
                  offsetof(DRIVER_OBJECT, MajorFunction) == 0x70,
              "DRIVER_OBJECT layout");
static_assert(sizeof(KDEVICE_QUEUE_ENTRY) == 0x18 && sizeof(KDEVICE_QUEUE) == 0x28, "device queue layout");
// Eight slots of 8 bytes: Type takes a full slot because the pointer behind it is aligned.
static_assert(sizeof(IO_CSQ) == 0x40, "IO_CSQ layout");
static_assert(sizeof(OBJECT_NAME_INFORMATION) == 0x10, "OBJECT_NAME_INFORMATION layout");
#else
static_assert(sizeof(IO_STATUS_BLOCK) == 0x08, "IO_STATUS_BLOCK layout");
static_assert(offsetof(IRP, MdlAddress) == 0x04 && offsetof(IRP, Flags) == 0x08 && offsetof(IRP, AssociatedIrp) == 0x0C &&
                  offsetof(IRP, IoStatus) == 0x18 && offsetof(IRP, RequestorMode) == 0x20 &&
                  offsetof(IRP, Cancel) == 0x24 && offsetof(IRP, UserIosb) == 0x28 && offsetof(IRP, UserEvent) == 0x2C &&
                  offsetof(IRP, CancelRoutine) == 0x38 && offsetof(IRP, UserBuffer) == 0x3C,
              "IRP layout");
static_assert(offsetof(IRP, Tail.Overlay.DriverContext) == 0x40 && offsetof(IRP, Tail.Overlay.Thread) == 0x50 &&
                  offsetof(IRP, Tail.Overlay.ListEntry) == 0x58 &&
                  offsetof(IRP, Tail.Overlay.CurrentStackLocation) == 0x60 &&
                  offsetof(IRP, Tail.Overlay.OriginalFileObject) == 0x64 && sizeof(IRP) == 0x70,
              "IRP tail layout");
// Here Parameters fills 0x04 to 0x14, four pointers of 4 bytes each.
static_assert(sizeof(IO_STACK_LOCATION) == 0x24 && offsetof(IO_STACK_LOCATION, Parameters) == 0x04 &&
                  offsetof(IO_STACK_LOCATION, DeviceObject) == 0x14 && offsetof(IO_STACK_LOCATION, FileObject) == 0x18 &&
                  offsetof(IO_STACK_LOCATION, CompletionRoutine) == 0x1C && offsetof(IO_STACK_LOCATION, Context) == 0x20,
              "IO_STACK_LOCATION layout");
// ByteOffset at 0x0C holds only with the 4-byte packing around the structure; 8-byte alignment
// would move it to a multiple of 8.
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Read.Key) == 0x08 &&
                  offsetof(IO_STACK_LOCATION, Parameters.Read.ByteOffset) == 0x0C &&
                  offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.InputBufferLength) == 0x08 &&
                  offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) == 0x0C &&
                  offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.Type3InputBuffer) == 0x10 &&
                  offsetof(IO_STACK_LOCATION, Parameters.Power.Type) == 0x08 &&
                  offsetof(IO_STACK_LOCATION, Parameters.Power.State) == 0x0C &&
                  offsetof(IO_STACK_LOCATION, Parameters.Power.ShutdownType) == 0x10 &&
                  offsetof(IO_STACK_LOCATION, Parameters.QueryInterface.Size) == 0x08 &&
                  offsetof(IO_STACK_LOCATION, Parameters.QueryInterface.Interface) == 0x0C &&
                  offsetof(IO_STACK_LOCATION, Parameters.Create.Options) == 0x08 &&
                  offsetof(IO_STACK_LOCATION, Parameters.Create.EaLength) == 0x10 &&
                  offsetof(IO_STACK_LOCATION, Parameters.ReadWriteConfig.Length) == 0x10,
              "IO_STACK_LOCATION parameter layout");
static_assert(sizeof(MDL) == 0x1C && offsetof(MDL, MdlFlags) == 0x06 && offsetof(MDL, Process) == 0x08 &&
                  offsetof(MDL, MappedSystemVa) == 0x0C && offsetof(MDL, StartVa) == 0x10 &&
                  offsetof(MDL, ByteCount) == 0x14 && offsetof(MDL, ByteOffset) == 0x18,
              "MDL layout");
static_assert(sizeof(DEVICE_OBJECT) == 0xB8 && offsetof(DEVICE_OBJECT, CurrentIrp) == 0x14 &&
                  offsetof(DEVICE_OBJECT, Flags) == 0x1C && offsetof(DEVICE_OBJECT, DeviceExtension) == 0x28 &&
                  offsetof(DEVICE_OBJECT, StackSize) == 0x30 && offsetof(DEVICE_OBJECT, AlignmentRequirement) == 0x5C &&
                  offsetof(DEVICE_OBJECT, DeviceQueue) == 0x60 && offsetof(DEVICE_OBJECT, Dpc) == 0x74,
              "DEVICE_OBJECT layout");
// 0x38 plus 28 table entries of 4 bytes gives 0xA8.
static_assert(sizeof(DRIVER_OBJECT) == 0xA8 && offsetof(DRIVER_OBJECT, DriverExtension) == 0x18 &&
                  offsetof(DRIVER_OBJECT, DriverStartIo) == 0x30 && offsetof(DRIVER_OBJECT, DriverUnload) == 0x34 &&
                  offsetof(DRIVER_OBJECT, MajorFunction) == 0x38,
              "DRIVER_OBJECT layout");
static_assert(sizeof(KDEVICE_QUEUE_ENTRY) == 0x10 && sizeof(KDEVICE_QUEUE) == 0x14, "device queue layout");
static_assert(sizeof(IO_CSQ) == 0x20, "IO_CSQ layout");
static_assert(sizeof(OBJECT_NAME_INFORMATION) == 0x08, "OBJECT_NAME_INFORMATION layout");
#endif

} // extern "C"
