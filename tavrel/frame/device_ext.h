// The device extensions: `fdx` of the function device object on the reader's PCI function
// and `pdx` of each child (LUN) device. Both begin alike, so every dispatch routine can
// tell them apart by ExtType. Fields are added by the code that owns them; what is here
// is what the frame's helpers use.
#pragma once

#include <nt/kernel.h>

#include "../config/device_parameters.h"
#include "../core/tr_pcie_xfer.h"
#include "../io/cache_fields.h"
#include "../io/io_fields.h"

struct cr; // the chip context of the core

constexpr UCHAR EXT_TYPE_FDO = 1;
constexpr UCHAR EXT_TYPE_PDO = 2;

// Plug and Play state of a device object (DeviceState, PreviousState).
enum tav_device_state : LONG {
    NotStarted = 0,
    Stopped = 1,
    Working = 2,
    PendingStop = 3,
    PendingRemove = 4,
    SurpriseRemoved = 5,
    DeviceDisconnected = 6,
    Removed = 7,
    SSResume = 8,
};

// Device power state last set, as DEVICE_POWER_STATE numbers it.
constexpr LONG TAV_DEVICE_POWER_D0 = 1;

// Children a reader can have: one per LUN, 0 to 7.
constexpr ULONG TAV_MAX_CHILDREN = 8;

// Wide characters of the reader's container identifier: a GUID in braces and its terminator.
constexpr ULONG TAV_CONTAINER_ID_CHARS = 40;

// The SD command-queue state: what the card offers (copied when it is added), the mode in
// force, the task ids in use, and the last request moved into CqQueue (which the IoQueue
// insert routine compares its run with).
struct card_cq_info {
    ULONG sdCqSupport;    // the card supports command queueing
    UCHAR sdCacheSupport; // the card supports its cache function
    UCHAR sdCqDepth;      // task ids run from 0 to sdCqDepth
    ULONG sdCqSeqSupport; // sequential mode is possible
    ULONG sdCqRandSupport; // random mode is possible
    UCHAR sdCqRuning;     // command queueing is enabled on the card
    LONG csqCnt;          // READ(10)/WRITE(10) SRB requests waiting in IoQueue
    LONG cmdQSeq;         // 1 one sequential run, 0 not, -1 command queueing not in force
    LONG sdCqMode;        // 1 sequential, 0 random, -1 none
    volatile LONG sdCqTaskId; // bit per task id in use
    ULONG sdCqLastTaskStatus; // the task-status word last worked through
    LONG sdCqSeqPreTaskId;    // sequential mode: id of the last task queued; -1 none
    LONG sdCqSeqDoneTaskId;   // sequential mode: id of the last task executed; -1 none
    volatile UCHAR sdCqStatusReady;   // the DPC latched a fresh task-status word
    volatile UCHAR sdCqStatusPending; // a task-status check waits for its answer
    UCHAR sdCqLastDir;    // last request moved into CqQueue: 1 write, 2 read
    ULONG sdCqPreLastLba; // its LBA
    ULONG sdCqPreLastSec; // its block count; 0 none
};

// The first configuration-space allocation of the ACPI MCFG table (its stored layout).
#pragma pack(push, 1)
struct tav_mcfg_entry {
    ULONGLONG McfgBaseAddr; // the ECAM base: where bus 0 of the segment would be
    USHORT Segment;
    UCHAR StartBus;
    UCHAR EndBus;
    ULONG Reserved;
};
#pragma pack(pop)
static_assert(sizeof(tav_mcfg_entry) == 16, "MCFG allocation structure");
static_assert(offsetof(tav_mcfg_entry, Segment) == 8 && offsetof(tav_mcfg_entry, StartBus) == 10 &&
                  offsetof(tav_mcfg_entry, EndBus) == 11 && offsetof(tav_mcfg_entry, Reserved) == 12,
              "MCFG allocation structure");

struct fdx {
    UCHAR ExtType; // EXT_TYPE_FDO
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT NextLowerDriver;
    PDEVICE_OBJECT PhysicalDeviceObject;
    LONG OpenHandleCount;
    LONG DeviceState; // tav_device_state
    LONG PreviousState;
    KSPIN_LOCK StateLock;

    PIRP CurrentIrp; // the request being executed
    KEVENT NotHoldIoEvent; // the I/O token: synchronization event

    // Request count: starts at 1 (the device's own reference). StopEvent is set while
    // no request is outstanding, RemoveEvent once the count reaches 0.
    LONG OutstandingIO;
    KSPIN_LOCK IoCountLock;
    KEVENT StopEvent;
    KEVENT RemoveEvent;
    LONG nPowerAction; // power requests in progress

    LONG DevPower; // device power state last set; TAV_DEVICE_POWER_D0 is D0

    struct cr* cr; // the chip context, from start to stop or removal
    ::Device_Parameters* CurrentPara; // the reader's parameters, from AddDevice to removal
    PCWSTR ParaRegPath;             // the parameters' chip key, set by the parameter loader
    UCHAR ParaDumpEnable;           // the loader writes every value it reads back to the chip key
    UCHAR InstanceNo;               // the reader's instance number (instance_numbers.h)
    USHORT VendorID, DeviceID, SubVendorID, SubSystemID; // the reader's PCI identity
    UCHAR LunCount; // LUNs the children cover (0 with a non-zero `pattern`)
    UCHAR MultiFunction; // the reader's header type has the multi-function bit (set at core bring-up)
    PUCHAR RegisterWindow; // the reader's mapped register window
    UCHAR RegisterWindowMapped;
    tr_pcie_xfer Xfer; // the data transfer shared by the transport, the ISR and the DPC
    tav_io_fields Io;  // the I/O engine: resources, buffers, threads, request in execution
    tav_cache_fields Cache; // the read/write cache of UHS-II cards

    // Device frame: objects, queues and events (AddDevice to removal).
    PDRIVER_OBJECT DriverObject;
    UNICODE_STRING InterfaceName; // symbolic link of the private interface
    LONG OsLevel;                 // 0 Windows 10 ... 11 unknown; <= 2 Windows 8 or later
    IO_CSQ IoQueue;
    LIST_ENTRY IoQueueHead;
    KSPIN_LOCK IoQueueLock;
    KSEMAPHORE IoQueueSem;
    IO_CSQ InternalDevCtrlQueue;
    LIST_ENTRY InternalDevCtrlQueueHead;
    KSPIN_LOCK InternalDevCtrlQueueLock;
    KSEMAPHORE InternalDevCtrlSem;
    KEVENT InternalDevCtrlEvent;
    IO_CSQ CqQueue; // set up at start when SD command queueing is configured
    LIST_ENTRY CqSeqIrpQueueHead;
    KSPIN_LOCK CqQueueLock;
    KEVENT CqEvent; // the command-queue thread may run a cycle
    KEVENT CqTaskDoneEvent; // a task's request completed: its id is free again
    LIST_ENTRY CqTaskList; // tav_cq_task records of the tasks on the card
    KSPIN_LOCK CqTaskLock;
    struct card_cq_info card_cq_info;
    KEVENT PollingRoundDoneEvent;
    KEVENT EventRstDoneAfterSuspend;
    KEVENT queryBusRelationEvt; // set while no bus-relations work is pending
    volatile LONG BusRelationsUpdatePending; // card-status passes asked for (tr_schedule_update_bus_relations)
    KEVENT EveAldaneDone;
    KEVENT PollingHoldEvent;
    UCHAR byInternalDevCtrlThreadTerminated;
    UCHAR CprmEraseFlag; // a CPRM erase sequence is open on the SD card
    UCHAR PollingRoundCount, CardDetectRoundCount; // rounds of the detection threads since start
    ::Device_Parameters Device_Parameters; // CurrentPara points here
    PDEVICE_OBJECT ChildPdo[TAV_MAX_CHILDREN];
    UCHAR CardEjected[TAV_MAX_CHILDREN];
    UCHAR CardRemoved[TAV_MAX_CHILDREN];
    WCHAR ReaderContainerId[TAV_CONTAINER_ID_CHARS];
    LONG SysPower;
    DEVICE_CAPABILITIES DeviceCapabilities; // as the bus driver gave them, adjusted
    LONG PowerDownLevel;
    PVOID MemLogHeader; // the memory log, for its dump code

    // PCI: the bus driver's interfaces, the reader's identity and location, ECAM, bridge.
    BUS_INTERFACE_STANDARD BusInterface;
    D3COLD_SUPPORT_INTERFACE D3ColdInterface;
    LONG DeepestWakeableDstate; // DEVICE_WAKE_DEPTH in S0
    UCHAR D3ColdSupported;
    UCHAR RevisionID, ProgIf, SubClass, BaseClass;
    UCHAR busNum, devNum, funcNum;
    UCHAR bMcfgEntry; // McfgEntry holds a usable ECAM base
    tav_mcfg_entry McfgEntry;
    UCHAR pciBridgeBusNum, pciBridgeDevNum, pciBridgeFuncNum; // 0xFF each: no bridge
    USHORT pciBridgeVendorId, pciBridgeDeviceId;
    UCHAR pciBridgePCIeHdrOffset;
    UCHAR pciBridgeLinkCtrlReg;
    UCHAR linkCtrlReg;
    PUCHAR HostCfgSpace; // the bridge's kept 256-byte ECAM mapping, or NULL

    // Power: system and device requests, the D0 exit and entry, wait-wake.
    UCHAR SkipResumeOnce; // skip the chip resume at the next power-up
    UCHAR ResumeSkipped;  // the last power-up left the chip unrestored (quick shut-down)
    UCHAR S3S4Entered;    // the last system set-power targeted S3 or S4
    UCHAR BefPwrOffDone;  // the chip was prepared for power-off in this power cycle
    UCHAR PofxIdleRequestOn; // the core may ask the power framework for idle
    volatile LONG PowerTokenHeld; // the power path holds the I/O token; given back exactly once
    PIO_WORKITEM volatile PwrUpWorkItem; // the queued power-up work item, NULL when none
    volatile LONG PwrUpRequested;        // a power-up asked for that no work item has begun to serve
    PIRP volatile WaitWakeIrp; // the outstanding wait-wake request
    volatile LONG WaitWakeInProgress; // 1 from the wait-wake request until its callback ran
    volatile LONG WaitWakeCancelSync; // canceller/completion handshake: the second to set it finishes
    PIO_WORKITEM volatile EnterRTD3WorkItem; // the queued idle work item, NULL when none
    // Wakes from selective suspend in progress, counted: every call of the wake check adds
    // itself and takes back only its own count (at once when it starts no wake, or when
    // the wake it started or queued ends), so no caller clears another's running wake.
    volatile LONG CancelSSIsCalling;
    volatile LONG CancelSSWorkItemQueued; // a wake work item is queued
    volatile LONG PofxWakeWorkItems; // framework wake work items queued and not yet finished
    KTIMER SSTimer; // periodic idle timer
    KDPC SSDpc;     // its DPC
    KEVENT NoSSDpcWorkItemPendingEvent; // clear while the idle decision or its work item runs

    // Power framework: the registration (start to removal) and the component's state.
    POHANDLE PoHandle; // NULL when not registered
    PO_FX_DEVICE_V1 PofxDeviceV1; // the record registered on Windows 8
    PO_FX_DEVICE_V2 PofxDeviceV2; // on Windows 8.1 up to Windows 10 build 18363
    PO_FX_DEVICE_V3 PofxDeviceV3; // from Windows 10 build 18364 (directed power)
    PO_FX_COMPONENT_IDLE_STATE PofxIdleState; // F0, the component's single idle state
    volatile UCHAR PofxComponentActive; // the framework reported the component active, not yet idle
    volatile UCHAR PofxActivated;       // the driver activated the component; the core idles it
    volatile LONG PofxActiveCount;      // activations not yet idled
    volatile UCHAR IsD0;                // reported powered on since the last idle power-down
    KEVENT NoPofxRequiredWorkEvent;     // set while no device-power-required work item is queued
};

struct pdx {
    UCHAR ExtType; // EXT_TYPE_PDO
    PDEVICE_OBJECT ParentFdo;
    PDEVICE_OBJECT NextLowerDriver;
    PDEVICE_OBJECT PhysicalDeviceObject;
    LONG OpenHandleCount;
    LONG DeviceState; // tav_device_state
    LONG PreviousState;
    KSPIN_LOCK StateLock;

    UCHAR LunNo; // the LUN this child carries (0 to 7)

    PDEVICE_OBJECT Self;
    UCHAR Claimed; // claimed by SRB_FUNCTION_CLAIM_DEVICE
    UCHAR InstanceKeyMissing;
    UCHAR ShownCardType; // 0xFF none
    UCHAR CardIconSettedSuccessfull;
    UCHAR CardPhysicalExist, CardLogicalExist;
    UCHAR MissingAfterReport, Reported; // bus-relations bookkeeping
    UCHAR LastRelationType, PrevRelationType; // 0xFF none
    UCHAR AdjustFriendlyName;
    WCHAR DriveName[4]; // drive letter of the LUN's volume, empty when none
    WCHAR PartitionOffset[20]; // "#" and 16 hexadecimal digits
};

static_assert(offsetof(fdx, ExtType) == 0 && offsetof(pdx, ExtType) == 0, "ExtType comes first in both extensions");
static_assert(offsetof(fdx, DeviceState) == offsetof(pdx, DeviceState), "fdx and pdx begin alike");
static_assert(offsetof(fdx, StateLock) == offsetof(pdx, StateLock), "fdx and pdx begin alike");
