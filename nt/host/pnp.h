// Plug and Play: device relations, identification queries, capabilities,
// device state, interfaces (the PCI bus interface), PCI configuration records,
// raw/translated resource lists and resource requirements, and the routines
// that ask the PnP manager to look at a device again.
#pragma once

#include "io.h"
#include "po.h"

// Declared by name only, enough for the pointers in GET_DMA_ADAPTER without including dma.h.
typedef struct _DMA_ADAPTER DMA_ADAPTER, *PDMA_ADAPTER;
typedef struct _DEVICE_DESCRIPTION DEVICE_DESCRIPTION, *PDEVICE_DESCRIPTION;

extern "C" {

// ---------------------------------------------------------------------------
// Queries of IRP_MJ_PNP (the query types themselves are declared in io.h)

// Pool allocated by whoever answers; the PnP manager frees it.
typedef struct _DEVICE_RELATIONS {
    ULONG Count;
    // Really Count entries long. Allocate the offset of Objects plus Count pointers: three objects
    // on 64-bit need 8 + 3 * 8 = 32 bytes. The answering driver takes a reference on each object
    // it lists, which the PnP manager later drops.
    PDEVICE_OBJECT Objects[1];
} DEVICE_RELATIONS, *PDEVICE_RELATIONS;

// A mask of the PNP_DEVICE_ bits. Drivers on the stack add their bits to what is already there, so
// OR into it and do not overwrite it.
typedef ULONG PNP_DEVICE_STATE, *PPNP_DEVICE_STATE;
#define PNP_DEVICE_DISABLED 0x00000001
#define PNP_DEVICE_DONT_DISPLAY_IN_UI 0x00000002
#define PNP_DEVICE_FAILED 0x00000004
#define PNP_DEVICE_REMOVED 0x00000008
#define PNP_DEVICE_RESOURCE_REQUIREMENTS_CHANGED 0x00000010
#define PNP_DEVICE_NOT_DISABLEABLE 0x00000020
#define PNP_DEVICE_DISCONNECTED 0x00000040

typedef struct _DEVICE_CAPABILITIES {
    // Filled in by whoever sends the query, with sizeof(DEVICE_CAPABILITIES), so that a driver can
    // check the record before writing to it.
    USHORT Size;
    USHORT Version;
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    ULONG Reserved1 : 1;
    ULONG WakeFromInterrupt : 1;
    ULONG SecureDevice : 1;
    ULONG ChildOfVgaEnabledBridge : 1;
    ULONG DecodeIoOnBoot : 1;
    // Rounds the 23 single-bit members up to one 32-bit ULONG; a new flag has to take its bit from
    // here or the members below shift.
    ULONG Reserved : 9;
    // The meaning depends on the bus. The sender presets this and UINumber to all ones, which
    // stands for unknown.
    ULONG Address;
    ULONG UINumber;
    // Indexed by SYSTEM_POWER_STATE; an entry is the most powered device state possible in that
    // system state. The asserts below pin seven 4-byte entries: 16 + 28 = 44, where SystemWake
    // starts.
    DEVICE_POWER_STATE DeviceState[POWER_SYSTEM_MAXIMUM];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    // The three latencies are in units of 100 microseconds, so 10 means 1 ms.
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;

static_assert(sizeof(DEVICE_CAPABILITIES) == 64, "DEVICE_CAPABILITIES layout");
static_assert(offsetof(DEVICE_CAPABILITIES, DeviceState) == 16, "DEVICE_CAPABILITIES layout");
static_assert(offsetof(DEVICE_CAPABILITIES, SystemWake) == 44, "DEVICE_CAPABILITIES layout");

typedef enum _INTERFACE_TYPE {
    // Negative, so an index check must test both ends: the named buses run from 0 to 17, and
    // MaximumInterfaceType is 18.
    InterfaceTypeUndefined = -1,
    Internal = 0,
    Isa,
    Eisa,
    MicroChannel,
    TurboChannel,
    PCIBus,
    VMEBus,
    NuBus,
    PCMCIABus,
    CBus,
    MPIBus,
    MPSABus,
    ProcessorInternal,
    InternalPowerBus,
    PNPISABus,
    PNPBus,
    Vmcs,
    ACPIBus,
    MaximumInterfaceType
} INTERFACE_TYPE, *PINTERFACE_TYPE;

// Answer to IRP_MN_QUERY_BUS_INFORMATION (pool; the PnP manager frees it).
typedef struct _PNP_BUS_INFORMATION {
    GUID BusTypeGuid;
    INTERFACE_TYPE LegacyBusType;
    ULONG BusNumber;
} PNP_BUS_INFORMATION, *PPNP_BUS_INFORMATION;

// Asks for a new relations query and returns without waiting for it. For BusRelations, pass the
// bus's physical device object; its children are then enumerated again.
NTKERNELAPI VOID NTAPI IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type);
// Makes the PnP manager send a new device state query, and the driver reports its changed
// PNP_DEVICE_ bits in the answer, not here.
NTKERNELAPI VOID NTAPI IoInvalidateDeviceState(PDEVICE_OBJECT PhysicalDeviceObject);

// ---------------------------------------------------------------------------
// Interfaces handed out by IRP_MN_QUERY_INTERFACE

typedef VOID NTAPI INTERFACE_REFERENCE(PVOID Context);
typedef INTERFACE_REFERENCE* PINTERFACE_REFERENCE;
typedef VOID NTAPI INTERFACE_DEREFERENCE(PVOID Context);
typedef INTERFACE_DEREFERENCE* PINTERFACE_DEREFERENCE;

// Common head of the interface records. BUS_INTERFACE_STANDARD repeats these five members in the
// same order, so a PINTERFACE can refer to it; keep the two in step.
typedef struct _INTERFACE {
    USHORT Size;
    USHORT Version;
    // Opaque to the caller, who passes it back as the first argument of the interface's routines.
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    // The provider takes a reference before it hands the interface out, so the receiver calls this
    // once when done and uses none of the routines afterwards.
    PINTERFACE_DEREFERENCE InterfaceDereference;
} INTERFACE, *PINTERFACE;

// AddressSpace is read and written: 0 for memory, 1 for I/O space. FALSE means that the address
// could not be translated.
typedef BOOLEAN NTAPI TRANSLATE_BUS_ADDRESS(PVOID Context, PHYSICAL_ADDRESS BusAddress, ULONG Length,
                                             PULONG AddressSpace, PPHYSICAL_ADDRESS TranslatedAddress);
typedef TRANSLATE_BUS_ADDRESS* PTRANSLATE_BUS_ADDRESS;
typedef PDMA_ADAPTER NTAPI GET_DMA_ADAPTER(PVOID Context, PDEVICE_DESCRIPTION DeviceDescriptor,
                                            PULONG NumberOfMapRegisters);
typedef GET_DMA_ADAPTER* PGET_DMA_ADAPTER;
// Returns the number of bytes read or written.
typedef ULONG NTAPI GET_SET_DEVICE_DATA(PVOID Context, ULONG DataType, PVOID Buffer, ULONG Offset, ULONG Length);
typedef GET_SET_DEVICE_DATA* PGET_SET_DEVICE_DATA;

typedef struct _BUS_INTERFACE_STANDARD {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PTRANSLATE_BUS_ADDRESS TranslateBusAddress;
    PGET_DMA_ADAPTER GetDmaAdapter;
    // Shares its type with GetBusData, so swapping the two members would compile and turn reads
    // into writes. DataType takes a PCI_WHICHSPACE_ value; a return below Length means that not
    // everything was transferred.
    PGET_SET_DEVICE_DATA SetBusData;
    PGET_SET_DEVICE_DATA GetBusData;
} BUS_INTERFACE_STANDARD, *PBUS_INTERFACE_STANDARD;

// Two USHORTs, padded to pointer size, and seven pointers: 8 + 7 * 8 = 64 on 64-bit, 4 + 7 * 4 =
// 32 on 32-bit.
static_assert(sizeof(BUS_INTERFACE_STANDARD) == (sizeof(void*) == 8 ? 64 : 32), "BUS_INTERFACE_STANDARD layout");

#define PCI_WHICHSPACE_CONFIG 0x0
#define PCI_WHICHSPACE_ROM 0x52696350

// {496B8280-6F25-11D0-BEAF-08002BE2092F}
inline const GUID GUID_BUS_INTERFACE_STANDARD = {0x496B8280, 0x6F25, 0x11D0, {0xBE, 0xAF, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};

// ---------------------------------------------------------------------------
// PCI configuration space

#define PCI_TYPE0_ADDRESSES 6
#define PCI_TYPE1_ADDRESSES 2
#define PCI_TYPE2_ADDRESSES 5

// What a read of VendorID gives when no device answers, since the bus then returns all ones.
#define PCI_INVALID_VENDORID 0xFFFF
#define PCI_MULTIFUNCTION 0x80
#define PCI_DEVICE_TYPE 0x00
#define PCI_BRIDGE_TYPE 0x01
#define PCI_CARDBUS_BRIDGE_TYPE 0x02
// Drops the multifunction bit before the comparison with the type codes: a HeaderType of 0x81
// gives 0x01, PCI_BRIDGE_TYPE.
#define PCI_CONFIGURATION_TYPE(config) (((PPCI_COMMON_CONFIG)(config))->HeaderType & ~PCI_MULTIFUNCTION)

// The bits from here to PCI_DISABLE_LEVEL_INTERRUPT belong to Command. They share one register, so
// change one by reading, altering and writing back the whole value.
#define PCI_ENABLE_IO_SPACE 0x0001
#define PCI_ENABLE_MEMORY_SPACE 0x0002
#define PCI_ENABLE_BUS_MASTER 0x0004
#define PCI_ENABLE_SPECIAL_CYCLES 0x0008
#define PCI_ENABLE_WRITE_AND_INVALIDATE 0x0010
#define PCI_ENABLE_VGA_COMPATIBLE_PALETTE 0x0020
#define PCI_ENABLE_PARITY 0x0040
#define PCI_ENABLE_WAIT_CYCLE 0x0080
#define PCI_ENABLE_SERR 0x0100
#define PCI_ENABLE_FAST_BACK_TO_BACK 0x0200
// Opposite in sense to the bits above: setting it turns the device's INTx line off.
#define PCI_DISABLE_LEVEL_INTERRUPT 0x0400

#define PCI_STATUS_INTERRUPT_PENDING 0x0008
// Test this bit in Status first; without it CapabilitiesPtr has no meaning.
#define PCI_STATUS_CAPABILITIES_LIST 0x0010

// Bit 0 of a base address register picks the decoding. Set, as in 0xE001, it is I/O space and the
// I/O mask gives 0xE000. Clear, as in 0xFEBF000C, it is memory: type bits 4 (64-bit),
// prefetchable, address 0xFEBF0000.
#define PCI_ADDRESS_IO_SPACE 0x00000001
#define PCI_ADDRESS_MEMORY_TYPE_MASK 0x00000006
#define PCI_ADDRESS_MEMORY_PREFETCHABLE 0x00000008
#define PCI_ADDRESS_IO_ADDRESS_MASK 0xFFFFFFFC
#define PCI_ADDRESS_MEMORY_ADDRESS_MASK 0xFFFFFFF0
// The type values are compared with the masked bits in place, without a shift: (bar &
// PCI_ADDRESS_MEMORY_TYPE_MASK) == PCI_TYPE_64BIT.
#define PCI_TYPE_32BIT 0
#define PCI_TYPE_20BIT 2
#define PCI_TYPE_64BIT 4

struct _PCI_HEADER_TYPE_0 {
    // A 64-bit memory register takes two entries, the second holding the upper 32 address bits, so
    // a loop over the array must skip that one.
    ULONG BaseAddresses[PCI_TYPE0_ADDRESSES];
    ULONG CIS;
    USHORT SubVendorID;
    USHORT SubSystemID;
    ULONG ROMBaseAddress;
    UCHAR CapabilitiesPtr;
    UCHAR Reserved1[3];
    ULONG Reserved2;
    // Scratch storage for system software; the device does not act on it. Take the interrupt from
    // the assigned resources instead.
    UCHAR InterruptLine;
    // 0 means no interrupt pin, 1 to 4 stand for INTA to INTD.
    UCHAR InterruptPin;
    UCHAR MinimumGrant;
    UCHAR MaximumLatency;
};

struct _PCI_HEADER_TYPE_1 {
    ULONG BaseAddresses[PCI_TYPE1_ADDRESSES];
    UCHAR PrimaryBus;
    // The bridge passes on configuration cycles for buses from SecondaryBus through
    // SubordinateBus, the highest bus number behind it.
    UCHAR SecondaryBus;
    UCHAR SubordinateBus;
    UCHAR SecondaryLatency;
    UCHAR IOBase;
    UCHAR IOLimit;
    USHORT SecondaryStatus;
    // Holds address bits 31 to 20 in its upper 12 bits, so windows come in 1 MB steps. Base 0xFE80
    // with limit 0xFE90 covers 0xFE800000 to 0xFE9FFFFF; a base above the limit closes the window.
    USHORT MemoryBase;
    USHORT MemoryLimit;
    USHORT PrefetchBase;
    USHORT PrefetchLimit;
    ULONG PrefetchBaseUpper32;
    ULONG PrefetchLimitUpper32;
    USHORT IOBaseUpper16;
    USHORT IOLimitUpper16;
    UCHAR CapabilitiesPtr;
    UCHAR Reserved1[3];
    // At offset 0x38 of configuration space here, but at 0x30 in a type 0 header, so check the
    // header type before touching it.
    ULONG ROMBaseAddress;
    UCHAR InterruptLine;
    UCHAR InterruptPin;
    USHORT BridgeControl;
};

struct _PCI_HEADER_TYPE_2 {
    ULONG SocketRegistersBaseAddress;
    UCHAR CapabilitiesPtr;
    UCHAR Reserved;
    USHORT SecondaryStatus;
    UCHAR PrimaryBus;
    UCHAR SecondaryBus;
    UCHAR SubordinateBus;
    UCHAR SecondaryLatency;
    // Four windows, 5 - 1, because the first of the five address registers is
    // SocketRegistersBaseAddress.
    struct {
        ULONG Base;
        ULONG Limit;
    } Range[PCI_TYPE2_ADDRESSES - 1];
    UCHAR InterruptLine;
    UCHAR InterruptPin;
    USHORT BridgeControl;
};

typedef struct _PCI_COMMON_HEADER {
    USHORT VendorID;
    USHORT DeviceID;
    USHORT Command;
    USHORT Status;
    UCHAR RevisionID;
    UCHAR ProgIf;
    UCHAR SubClass;
    UCHAR BaseClass;
    UCHAR CacheLineSize;
    UCHAR LatencyTimer;
    UCHAR HeaderType;
    UCHAR BIST;
    // Starts at offset 0x10, after the 16 bytes shared by the three header types. HeaderType,
    // without its multifunction bit, tells which member is valid.
    union {
        struct _PCI_HEADER_TYPE_0 type0;
        struct _PCI_HEADER_TYPE_1 type1;
        struct _PCI_HEADER_TYPE_2 type2;
    } u;
} PCI_COMMON_HEADER, *PPCI_COMMON_HEADER;

// C++ inheritance stands in for an unnamed member, so config->VendorID works directly. The 64-byte
// header and 192 bytes of DeviceSpecific make up the classic 256-byte space.
typedef struct _PCI_COMMON_CONFIG : PCI_COMMON_HEADER {
    UCHAR DeviceSpecific[192];
} PCI_COMMON_CONFIG, *PPCI_COMMON_CONFIG;

#define PCI_COMMON_HDR_LENGTH (FIELD_OFFSET(PCI_COMMON_CONFIG, DeviceSpecific))
#define PCI_EXTENDED_CONFIG_LENGTH 0x1000

static_assert(sizeof(PCI_COMMON_HEADER) == 64, "PCI_COMMON_HEADER layout");
static_assert(sizeof(PCI_COMMON_CONFIG) == 256, "PCI_COMMON_CONFIG layout");
static_assert(offsetof(PCI_COMMON_HEADER, u.type0.SubVendorID) == 0x2C, "PCI type 0 header layout");
static_assert(offsetof(PCI_COMMON_HEADER, u.type0.CapabilitiesPtr) == 0x34, "PCI type 0 header layout");
static_assert(offsetof(PCI_COMMON_HEADER, u.type0.InterruptLine) == 0x3C, "PCI type 0 header layout");
static_assert(offsetof(PCI_COMMON_HEADER, u.type1.CapabilitiesPtr) == 0x34, "PCI type 1 header layout");
// A CardBus bridge keeps its capability pointer at 0x14 and not 0x34, so code that walks the list
// must choose the start by header type.
static_assert(offsetof(PCI_COMMON_HEADER, u.type2.CapabilitiesPtr) == 0x14, "PCI type 2 header layout");

typedef struct _PCI_CAPABILITIES_HEADER {
    UCHAR CapabilityID;
    // Offset of the next capability from the start of configuration space, not from this record; 0
    // ends the list.
    UCHAR Next;
} PCI_CAPABILITIES_HEADER, *PPCI_CAPABILITIES_HEADER;

#define PCI_CAPABILITY_ID_POWER_MANAGEMENT 0x01
#define PCI_CAPABILITY_ID_AGP 0x02
#define PCI_CAPABILITY_ID_VPD 0x03
#define PCI_CAPABILITY_ID_SLOT_ID 0x04
#define PCI_CAPABILITY_ID_MSI 0x05
#define PCI_CAPABILITY_ID_CPCI_HOTSWAP 0x06
#define PCI_CAPABILITY_ID_PCIX 0x07
#define PCI_CAPABILITY_ID_HYPERTRANSPORT 0x08
#define PCI_CAPABILITY_ID_VENDOR_SPECIFIC 0x09
#define PCI_CAPABILITY_ID_DEBUG_PORT 0x0A
#define PCI_CAPABILITY_ID_CPCI_RES_CTRL 0x0B
#define PCI_CAPABILITY_ID_SHPC 0x0C
#define PCI_CAPABILITY_ID_P2P_SSID 0x0D
#define PCI_CAPABILITY_ID_AGP_TARGET 0x0E
#define PCI_CAPABILITY_ID_SECURE 0x0F
#define PCI_CAPABILITY_ID_PCI_EXPRESS 0x10
#define PCI_CAPABILITY_ID_MSIX 0x11
#define PCI_CAPABILITY_ID_SATA_CONFIG 0x12
#define PCI_CAPABILITY_ID_ADVANCED_FEATURES 0x13

// Extended capabilities of PCI Express configuration space (from offset 0x100).
typedef struct _PCI_EXPRESS_ENHANCED_CAPABILITY_HEADER {
    USHORT CapabilityID;
    USHORT Version : 4;
    // Offset from the start of configuration space; 0 ends the list. Read as one ULONG, 0x14820001
    // splits into CapabilityID 0x0001, Version 2 and Next 0x148.
    USHORT Next : 12;
} PCI_EXPRESS_ENHANCED_CAPABILITY_HEADER, *PPCI_EXPRESS_ENHANCED_CAPABILITY_HEADER;

static_assert(sizeof(PCI_EXPRESS_ENHANCED_CAPABILITY_HEADER) == 4, "extended capability header layout");

// Numbered separately from the one-byte IDs above: 1 is error reporting here but power management
// there, so the two lists need separate lookups.
#define PCI_EXPRESS_ADVANCED_ERROR_REPORTING_CAP_ID 0x0001
#define PCI_EXPRESS_VIRTUAL_CHANNEL_CAP_ID 0x0002
#define PCI_EXPRESS_SERIAL_NUMBER_CAP_ID 0x0003
#define PCI_EXPRESS_POWER_BUDGETING_CAP_ID 0x0004
#define PCI_EXPRESS_VENDOR_SPECIFIC_CAP_ID 0x000B
#define PCI_EXPRESS_LTR_CAP_ID 0x0018
#define PCI_EXPRESS_L1_PM_SS_CAP_ID 0x001E

// ---------------------------------------------------------------------------
// Assigned resources (IRP_MN_START_DEVICE: raw and translated lists)

#define CmResourceTypeNull 0
#define CmResourceTypePort 1
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3
#define CmResourceTypeDma 4
#define CmResourceTypeDeviceSpecific 5
#define CmResourceTypeBusNumber 6
#define CmResourceTypeMemoryLarge 7
#define CmResourceTypeNonArbitrated 128
// The same value as CmResourceTypeNonArbitrated, so a switch cannot have a case for both.
#define CmResourceTypeConfigData 128
#define CmResourceTypeDevicePrivate 129
#define CmResourceTypePcCardConfig 130
#define CmResourceTypeMfCardConfig 131
#define CmResourceTypeConnection 132

typedef enum _CM_SHARE_DISPOSITION {
    CmResourceShareUndetermined = 0,
    CmResourceShareDeviceExclusive,
    CmResourceShareDriverExclusive,
    CmResourceShareShared
} CM_SHARE_DISPOSITION;

// Zero, so it cannot be tested with &. Mask Flags with CM_RESOURCE_INTERRUPT_LEVEL_LATCHED_BITS
// and compare the result.
#define CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE 0x0000
#define CM_RESOURCE_INTERRUPT_LATCHED 0x0001
// Tells that the descriptor's u.MessageInterrupt member applies and not u.Interrupt.
#define CM_RESOURCE_INTERRUPT_MESSAGE 0x0002
#define CM_RESOURCE_INTERRUPT_POLICY_INCLUDED 0x0004
#define CM_RESOURCE_INTERRUPT_SECONDARY_INTERRUPT 0x0010
#define CM_RESOURCE_INTERRUPT_WAKE_HINT 0x0020
#define CM_RESOURCE_INTERRUPT_LEVEL_LATCHED_BITS 0x0001
// 0xFFFFFFFE as a ULONG. In a requirements list it is the MaximumVector of a message request, and
// the minimum lies below it by the message count less one: two messages run from 0xFFFFFFFD to
// 0xFFFFFFFE.
#define CM_RESOURCE_INTERRUPT_MESSAGE_TOKEN ((ULONG)-2)

#define CM_RESOURCE_MEMORY_READ_WRITE 0x0000
#define CM_RESOURCE_MEMORY_READ_ONLY 0x0001
#define CM_RESOURCE_MEMORY_WRITE_ONLY 0x0002
#define CM_RESOURCE_MEMORY_PREFETCHABLE 0x0004
#define CM_RESOURCE_MEMORY_COMBINEDWRITE 0x0008
#define CM_RESOURCE_MEMORY_24 0x0010
#define CM_RESOURCE_MEMORY_CACHEABLE 0x0020
#define CM_RESOURCE_MEMORY_WINDOW_DECODE 0x0040
#define CM_RESOURCE_MEMORY_BAR 0x0080

// Zero as well: test for CM_RESOURCE_PORT_IO to learn whether the range is in I/O space.
#define CM_RESOURCE_PORT_MEMORY 0x0000
#define CM_RESOURCE_PORT_IO 0x0001
#define CM_RESOURCE_PORT_10_BIT_DECODE 0x0004
#define CM_RESOURCE_PORT_12_BIT_DECODE 0x0008
#define CM_RESOURCE_PORT_16_BIT_DECODE 0x0010
#define CM_RESOURCE_PORT_POSITIVE_DECODE 0x0020

// Windows packs the resource descriptors to 4 bytes: 20 bytes on 64-bit, 16 on 32-bit.
#pragma pack(push, 4)
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
    // Selects the valid member of u. It can differ between the raw and the translated list, since
    // a port range may translate to memory that has to be mapped.
    UCHAR Type;
    UCHAR ShareDisposition;
    USHORT Flags;
    union {
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Generic;
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Port;
        struct {
            ULONG Level;
            ULONG Vector;
            KAFFINITY Affinity;
        } Interrupt;
        struct {
            // Raw and Translated lie over each other, and the list that the descriptor came from
            // decides which to read. A raw MessageCount of 4 read as Translated.Level would appear
            // as 0x00040000.
            union {
                struct {
                    USHORT Reserved;
                    USHORT MessageCount;
                    ULONG Vector;
                    KAFFINITY Affinity;
                } Raw;
                struct {
                    ULONG Level;
                    ULONG Vector;
                    KAFFINITY Affinity;
                } Translated;
            };
        } MessageInterrupt;
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Memory;
        struct {
            ULONG Channel;
            ULONG Port;
            ULONG Reserved1;
        } Dma;
        struct {
            ULONG Data[3];
        } DevicePrivate;
        struct {
            ULONG Start;
            ULONG Length;
            ULONG Reserved;
        } BusNumber;
        struct {
            // Number of data bytes that follow the descriptor directly. Such a descriptor
            // therefore comes last in its list, as indexing past it would land in the data.
            ULONG DataSize;
            ULONG Reserved1;
            ULONG Reserved2;
        } DeviceSpecificData;
    } u;
} CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;

typedef struct _CM_PARTIAL_RESOURCE_LIST {
    USHORT Version;
    USHORT Revision;
    ULONG Count;
    // Count entries long in practice. With three descriptors on 64-bit, the list takes 8 + 3 * 20
    // = 68 bytes.
    CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
} CM_PARTIAL_RESOURCE_LIST, *PCM_PARTIAL_RESOURCE_LIST;

typedef struct _CM_FULL_RESOURCE_DESCRIPTOR {
    INTERFACE_TYPE InterfaceType;
    ULONG BusNumber;
    CM_PARTIAL_RESOURCE_LIST PartialResourceList;
} CM_FULL_RESOURCE_DESCRIPTOR, *PCM_FULL_RESOURCE_DESCRIPTOR;

typedef struct _CM_RESOURCE_LIST {
    ULONG Count;
    // Only List[0] can be indexed. An entry's length depends on its descriptor count, so a second
    // one starts right after the last descriptor of the first.
    CM_FULL_RESOURCE_DESCRIPTOR List[1];
} CM_RESOURCE_LIST, *PCM_RESOURCE_LIST;
#pragma pack(pop)

// The interrupt members set the size: two ULONGs and an affinity mask, plus 4 leading bytes.
// Without the 4-byte packing, 64-bit alignment would make it 24.
static_assert(sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR) == 4 + 8 + sizeof(KAFFINITY), "CM_PARTIAL_RESOURCE_DESCRIPTOR layout");
static_assert(offsetof(CM_PARTIAL_RESOURCE_DESCRIPTOR, u.Memory.Length) == 12, "CM_PARTIAL_RESOURCE_DESCRIPTOR layout");
static_assert(offsetof(CM_PARTIAL_RESOURCE_DESCRIPTOR, u.MessageInterrupt.Raw.MessageCount) == 6,
              "CM_PARTIAL_RESOURCE_DESCRIPTOR layout");
static_assert(offsetof(CM_PARTIAL_RESOURCE_LIST, PartialDescriptors) == 8, "CM_PARTIAL_RESOURCE_LIST layout");
static_assert(offsetof(CM_RESOURCE_LIST, List) == 4 && offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList) == 8,
              "CM_RESOURCE_LIST layout");

// ---------------------------------------------------------------------------
// Resource requirements (IRP_MN_QUERY_RESOURCE_REQUIREMENTS, IRP_MN_FILTER_RESOURCE_REQUIREMENTS)

#define IO_RESOURCE_PREFERRED 0x01
#define IO_RESOURCE_DEFAULT 0x02
// Marks a descriptor as a substitute for the one before it, so order matters: the first choice
// comes first and its alternatives follow directly.
#define IO_RESOURCE_ALTERNATIVE 0x08

typedef enum _IRQ_DEVICE_POLICY {
    IrqPolicyMachineDefault = 0,
    IrqPolicyAllCloseProcessors,
    IrqPolicyOneCloseProcessor,
    IrqPolicyAllProcessorsInMachine,
    IrqPolicySpecifiedProcessors,
    IrqPolicySpreadMessagesAcrossAllProcessors
} IRQ_DEVICE_POLICY, *PIRQ_DEVICE_POLICY;

typedef enum _IRQ_PRIORITY {
    IrqPriorityUndefined = 0,
    IrqPriorityLow,
    IrqPriorityNormal,
    IrqPriorityHigh
} IRQ_PRIORITY, *PIRQ_PRIORITY;

// Outside the 4-byte packing above. Spare1 and Spare2 fill the head to 8 bytes, and the largest
// union members add 24, giving 32 on both pointer widths.
typedef struct _IO_RESOURCE_DESCRIPTOR {
    UCHAR Option;
    UCHAR Type;
    UCHAR ShareDisposition;
    UCHAR Spare1;
    USHORT Flags;
    USHORT Spare2;
    union {
        struct {
            ULONG Length;
            ULONG Alignment;
            PHYSICAL_ADDRESS MinimumAddress;
            // The last usable byte, not the last start. Length and Alignment 0x1000 with a range
            // of 0xE0000000 to 0xE0001FFF allow two starts: 0xE0000000 and 0xE0001000.
            PHYSICAL_ADDRESS MaximumAddress;
        } Port;
        struct {
            ULONG Length;
            ULONG Alignment;
            PHYSICAL_ADDRESS MinimumAddress;
            PHYSICAL_ADDRESS MaximumAddress;
        } Memory;
        struct {
            ULONG MinimumVector;
            ULONG MaximumVector;
            IRQ_DEVICE_POLICY AffinityPolicy;
            IRQ_PRIORITY PriorityPolicy;
            // Takes effect with IrqPolicySpecifiedProcessors; the other policies choose the
            // processors themselves.
            KAFFINITY TargetedProcessors;
        } Interrupt;
        struct {
            ULONG Length;
            ULONG Alignment;
            PHYSICAL_ADDRESS MinimumAddress;
            PHYSICAL_ADDRESS MaximumAddress;
        } Generic;
        struct {
            ULONG Data[3];
        } DevicePrivate;
        struct {
            ULONG Length;
            ULONG MinBusNumber;
            ULONG MaxBusNumber;
            ULONG Reserved;
        } BusNumber;
    } u;
} IO_RESOURCE_DESCRIPTOR, *PIO_RESOURCE_DESCRIPTOR;

// One complete set of requirements. The PnP manager satisfies a single list as a whole and does
// not mix descriptors from different lists.
typedef struct _IO_RESOURCE_LIST {
    USHORT Version;
    USHORT Revision;
    ULONG Count;
    IO_RESOURCE_DESCRIPTOR Descriptors[1];
} IO_RESOURCE_LIST, *PIO_RESOURCE_LIST;

typedef struct _IO_RESOURCE_REQUIREMENTS_LIST {
    // Bytes of the whole structure, with its lists and descriptors: one list of three descriptors
    // is 32 + 8 + 3 * 32 = 136. Update it when adding descriptors.
    ULONG ListSize;
    INTERFACE_TYPE InterfaceType;
    ULONG BusNumber;
    ULONG SlotNumber;
    ULONG Reserved[3];
    ULONG AlternativeLists;
    // AlternativeLists entries in order of preference. They vary in length, so reach the next one
    // by stepping over the current list's Count descriptors, not with List[1].
    IO_RESOURCE_LIST List[1];
} IO_RESOURCE_REQUIREMENTS_LIST, *PIO_RESOURCE_REQUIREMENTS_LIST;

static_assert(sizeof(IO_RESOURCE_DESCRIPTOR) == 32, "IO_RESOURCE_DESCRIPTOR layout");
static_assert(offsetof(IO_RESOURCE_DESCRIPTOR, u.Interrupt.MaximumVector) == 12, "IO_RESOURCE_DESCRIPTOR layout");
static_assert(offsetof(IO_RESOURCE_LIST, Descriptors) == 8 && sizeof(IO_RESOURCE_LIST) == 40, "IO_RESOURCE_LIST layout");
static_assert(offsetof(IO_RESOURCE_REQUIREMENTS_LIST, List) == 32, "IO_RESOURCE_REQUIREMENTS_LIST layout");

} // extern "C"
