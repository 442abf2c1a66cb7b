// Device extensions of the driver: fdo_pdx on the reader's PCI function and
// pdo_pdx on each child disk, with the records they embed.
#pragma once

#include <nt/kernel.h>

#include "ext_settings.h"
#include "trace.h"

// First 32-bit word of each extension, "!ODF" and "!ODP" in memory order.
constexpr ULONG FDO_PDX_TAG = NT_TAG("!ODF");
constexpr ULONG PDO_PDX_TAG = NT_TAG("!ODP");

// Counts the requests in flight on a device object; removal waits for them.
struct remove_lock {
    UCHAR Removed;      // set by release_removelock_and_wait
    LONG IoCount;       // starts at 1: the hold that removal itself gives back
    KEVENT RemoveEvent; // notification, signalled when IoCount reaches 0
};

enum DEVICE_PNP_STATE : ULONG {
    NotStarted = 0,
    Started = 1,
    StopPending = 2,
    Stopped = 3,
    RemovePending = 4,
    SurpriseRemovePending = 5,
    Deleted = 6,
};

struct fdo_pdx;

// The card that the LUNs currently carry, as the card engines describe it.
struct media_card {
    fdo_pdx* pdx;      // owner
    UCHAR card_type;   // 0x01 SD, 0x11 SDHC, 0x21 SDXC, 0x81 MMC, 0x02 / 0x12 Memory Stick, 0 none
    ULONG flags;       // bit 0 present, bit 1 write protected
    ULONG sys_remove;  // the user removed the disk of this card (safe removal)
    ULONG capacity;    // 512-byte blocks
    ULONG err_word;    // card fault seen by the engines
    ULONG lba;         // current command's logical block address
    ULONG block_count; // current command's transfer length
};

// The READ(10) or WRITE(10) in execution.
struct scsi_io {
    UCHAR vendor_flag;     // 1: internal stop of a continuous transfer
    ULONG lba;
    ULONG block_count;
    UCHAR write;
    PIRP irp;
    PMDL mdl;
    PVOID system_address;  // data for programmed I/O
    UCHAR use_dma;
    PVOID current_address; // next DMA chunk
    PVOID map_register_base;
    ULONG chunk_length;
    ULONG bytes_left;
    ULONG bytes_done;
    ULONG total_bytes;
    ULONG residue;
};

// PCI location and PCI Express capability values of the reader or its root port.
struct pci_info {
    ULONG bus;
    ULONG device;
    ULONG function;
    ULONG capOff;   // offset of the PCI Express capability, 0 when not found
    UCHAR aspm_cap; // ASPM Support field of Link Capabilities
    ULONG dev_cap_2;
    ULONG dev_ctl_2;
};

struct sd_host;
struct ms;

constexpr ULONG LUN_COUNT = 2;
constexpr ULONG ADMA_TABLE_SIZE = 4608;

// Extension of the function device object, zeroed at creation.
struct fdo_pdx {
    ULONG tag; // FDO_PDX_TAG
    remove_lock RemoveLock;

    // Register window, DMA and interrupt resources.
    PUCHAR ioaddr;      // mapped memory BAR; null while not started
    ULONG MemLength;
    PDMA_ADAPTER DmaAdapter;
    ULONG nMapRegisters;
    ULONG nTransferMapRegisters; // map registers of the current transfer
    UCHAR bInterruptConnected;
    PKINTERRUPT InterruptObject;
    ULONG InterruptLevel;
    ULONG InterruptVector;
    KAFFINITY InterruptAffinity;
    ULONG InterruptMode; // 1 = latched
    UCHAR InterruptSharable;

    struct media_card media_card;
    struct scsi_io ScsiIoRecord;
    struct scsi_io* scsi_io; // request in execution, null when none
    UCHAR bDmaReady;
    KEVENT DmaReadyEvent;

    ULONG DevicePnPState;  // DEVICE_PNP_STATE
    ULONG PreviousPnPState;
    UNICODE_STRING ifSymLinkName; // private device interface
    PDEVICE_OBJECT PciPdo;
    PDEVICE_OBJECT HostDevice;    // root port above the reader
    PDEVICE_OBJECT Fdo;
    PDEVICE_OBJECT NextLowerDevice;
    DEVICE_POWER_STATE PowerState;
    PDEVICE_OBJECT aPdo[LUN_COUNT];
    KSPIN_LOCK IoLock;
    UNICODE_STRING HwKeyPath;  // "\Registry\Machine\System\CurrentControlSet\Enum\" + instance path
    UNICODE_STRING InstanceId; // Length counts the terminating zero
    PIRP DeferredIrp;          // held for the power-up work item
    KEVENT PwrOnEvent;         // signalled while in D0 and started
    KEVENT DeviceIsIdle;       // signalled while StartIo has no request
    UCHAR IsRemove;
    UCHAR bIsDtmTest;
    PIO_WORKITEM PowerUpWorkItem;
    struct sd_host* sd;
    struct ms* ms;

    // Worker threads: wake event, stop flag and referenced thread object each.
    KEVENT IoCtrlEvent;
    UCHAR bIoCtrlShouldStop;
    PVOID pIoCtrlThreadObj;
    KEVENT CardInitEvent;
    UCHAR bCardInitShouldStop;
    PVOID pCardInitThreadObj;
    KEVENT LedCtrlEvent;
    UCHAR bLedCtrlShouldStop;
    PVOID pLedCtrlThreadObj;
    UCHAR CardInitRequest;   // bit 0 SD, bit 1 Memory Stick
    UCHAR IconRequest;       // bit 0 SD LUN, bit 1 Memory Stick LUN
    UCHAR ResumeReinitRequest;
    ULONG PowerDownCount;    // power-downs begun, under IoLock (see PowerUpReInitCard)
    UCHAR MsFormatRequest;
    UCHAR GpioLedShadow;

    PIRP InternalSrbIrp; // one stack location more than the function device
    ULONG SdRecordSize;
    ULONG MsRecordSize;
    ULONG uIoIsRunning;

    err_ring ErrRing;
    trace_ring* TraceRingPtr; // kept for the extension dump

    // Shadows of chip registers.
    UCHAR CardSelectShadow;
    UCHAR ClockSelectShadow;
    UCHAR ClockDividerShadow;
    USHORT ClockMhzShadow;
    UCHAR InterfaceCtrlShadow;

    UCHAR bIsVistaOrLater;
    UCHAR bMsiEnable;
    PVOID InterruptConnectionContext;
    ULONG InterruptConnectVersion; // the connection IoConnectInterruptEx made
    pci_info dev_info;
    pci_info host_info;
    WCHAR DriveLetter[LUN_COUNT];
    UCHAR LastPnpMinor;

    // Chip identification.
    UCHAR dev_is_pq20;
    UCHAR dev_is_pq20_family;
    UCHAR dev_is_pq50;
    UCHAR dev_is_pq50_shuttle;
    UCHAR dev_is_pq50_mp;
    UCHAR dev_is_pq50_cardstatus_to_ec;
    UCHAR dev_chip_version;
    UCHAR dev_chip_id;

    PSCATTER_GATHER_LIST SgList; // current ADMA transfer
    UCHAR bDmaFailed;            // the ADMA list could not be put in the table
    UCHAR bAdmaNextPiece;        // the SCSI thread maps a later piece of a long transfer
    LONG InternalSrbBusy;        // the internal stop request is in flight
    SCSI_REQUEST_BLOCK InternalSrb;
    UCHAR Cdb[16];               // CDB of the current command
    UCHAR card_is_eject;
    PVOID pAdmaTableBuf;         // ADMA_TABLE_SIZE bytes, contiguous, below 4 GB
    PHYSICAL_ADDRESS pAdmaTablePhyAddr;
    UCHAR bAdmaEnable;
    UCHAR bPageCntEnable;
    UCHAR bAutoLedEnable;
    UCHAR LedRegShadow; // 0xFF at creation: never written, so the first write reaches the chip
    UCHAR ResumeForceRemoveOldDisk;
    KMUTEX CardMutex;   // serialises all card work

    // Runtime D3.
    KSPIN_LOCK Rtd3Lock;
    KEVENT Rtd3CtrlEvent;
    UCHAR bRtd3CtrlShouldStop;
    PVOID pRtd3CtrlThreadObj;
    KEVENT Rtd3PollingEvent;
    UCHAR bRtd3PollingShouldStop;
    PVOID pRtd3PollingThreadObj;
    UCHAR Rtd3CtrlFlag;
    KTIMER Rtd3IdleTimer;
    KDPC Rtd3IdleDpc;

    UCHAR bPllEnable;
    USHORT PllClock;
    UCHAR bAspmEnabled;
    KTIMER AspmTimer;
    KDPC AspmTimerDpc;
    KSPIN_LOCK ConfigPortLock;
    D3COLD_SUPPORT_INTERFACE D3ColdInterface; // from the PCI bus driver

    // PCI Express link power.
    UCHAR bBiosChipSetting;
    UCHAR bLtrIsEnabled;
    ULONG uHostL1SubStateRegOff;
    ULONG uHostAdvancedErrorReportRegOff;
    UCHAR bHostAdvancedErrorReportModifyEn;
    USHORT HostCorrectableErrorMask;
    UCHAR bL1PmSubCtrl1Value;

    UCHAR bChipCapability;
    UCHAR AspmBypassValue;
    UCHAR bD3ColdEnable;
    UCHAR DeviceGoneCount;
    UCHAR Rtd3FlagCopy;

    // Power management.
    UCHAR LastPowerType;          // POWER_STATE_TYPE of the last power request
    UCHAR LastPowerMinor;
    SYSTEM_POWER_STATE SystemPowerState;
    UCHAR FastStartupShutdown;    // the last power-down was a hybrid shutdown
    PIRP WaitWakeIrp;             // pending below, exchanged atomically
    LONG WaitWakeCancelGate;      // the power-up's cancel and the completion: the second finishes the request
    UCHAR bPowerQuery;            // a query-power request arrived
    UCHAR bRuntimeResume;         // the pending re-initialisation follows runtime D3
    UCHAR bSysPwrUpRequestDevicePwrUpIng;
    UCHAR SdInitFailCount;
    UCHAR MsInitFailCount;

    // Runtime D3 and S0 idle.
    UCHAR bCardDetectStatusBeforeRtd3;
    UCHAR bRtd3PollingCardDetectFlag;
    UCHAR bS0IdleActive;
    UCHAR bModernStandActive;
    UCHAR bS0IdleCancelRtd3;
    UCHAR bS0IdleCardChanged;
    UCHAR bRtd3WayDownCardChange; // a card change the wake armed on the way into runtime D3 cannot signal
    UCHAR bS0IdleSetPdoToD3;
    PVOID ScreenStateNotificationHandle;
    POHANDLE PoFxHandle;
    UCHAR bDFxIsEnabled;
    UCHAR bDFxPowerDownIng;
    UCHAR bDFxPowerUpIng;
    ULONG DFxPowerDownCount;
    ULONG DFxPowerUpCount;

    fdo_settings ext;
};

constexpr ULONG INQUIRY_DATA_SIZE = 56;

// Standard INQUIRY data of a child, with the room of the vendor extensions.
struct inquiry_data {
    UCHAR device_type;       // 0: direct access
    UCHAR removable;         // bit 7: removable medium
    UCHAR version;
    UCHAR response_format;
    UCHAR additional_length; // bytes after this one
    UCHAR flags[3];
    CHAR vendor[8];
    CHAR product[16];
    CHAR revision[4];
    UCHAR extension[20];     // Memory Stick formatter or CPRM marker
};
static_assert(sizeof(inquiry_data) == INQUIRY_DATA_SIZE, "inquiry_data layout");
static_assert(offsetof(inquiry_data, additional_length) == 4, "inquiry_data layout");
static_assert(offsetof(inquiry_data, vendor) == 8, "inquiry_data layout");
static_assert(offsetof(inquiry_data, product) == 16, "inquiry_data layout");
static_assert(offsetof(inquiry_data, revision) == 32, "inquiry_data layout");
static_assert(offsetof(inquiry_data, extension) == 36, "inquiry_data layout");


// Extension of a child (LUN) device object, zeroed at creation.
struct pdo_pdx {
    ULONG tag; // PDO_PDX_TAG
    remove_lock RemoveLock;
    UNICODE_STRING ifSymLinkName; // disk interface
    ULONG DiskPowerState;
    PDEVICE_OBJECT parent;        // the function device object
    ULONG uLunNum;
    inquiry_data InquiryData;
    PIRP ParkedSystemPowerIrp;    // system set-power held while the child powers down
    UCHAR bQueryRemovePending;
    UCHAR bSurpriseRemoved;
    UNICODE_STRING DeviceIdCopy;
    UNICODE_STRING InstanceIdCopy;
};

// The 60-byte request record is laid out for 32-bit pointers.
#if !defined(_WIN64)
static_assert(sizeof(scsi_io) == 60, "scsi_io layout");
static_assert(offsetof(scsi_io, irp) == 16, "scsi_io layout");
static_assert(offsetof(scsi_io, residue) == 56, "scsi_io layout");
#endif
static_assert(offsetof(fdo_pdx, tag) == 0 && offsetof(pdo_pdx, tag) == 0, "the tag comes first");

// Whether a device object of this driver is the function device (anything else is a child), and its extension.
inline bool is_fdo(PDEVICE_OBJECT device)
{
    return *static_cast<const ULONG*>(device->DeviceExtension) == FDO_PDX_TAG;
}
inline fdo_pdx* fdo_of(PDEVICE_OBJECT device)
{
    return static_cast<fdo_pdx*>(device->DeviceExtension);
}
