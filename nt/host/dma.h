// DMA: adapters obtained from a device's PDO with their operations table
// (version 2), map registers, scatter/gather lists, common buffers, and
// physically contiguous memory.
//
// Device-visible memory is the simulated machine's physical memory below 4 GiB.
// Pool memory has no address a device can reach: transfers to or from it go
// through map registers (bounce pages) or scatter/gather lists, as on Windows.
#pragma once

#include "io.h"
#include "pnp.h"

extern "C" {

// Declares the records and routine types with which a driver moves data between memory and a
// device. A driver fills a DEVICE_DESCRIPTION, passes it to IoGetDmaAdapter and then works through
// the operations table of the adapter it receives. On the channel path, the allocation calls a
// DRIVER_CONTROL routine, whose IO_ALLOCATION_ACTION answer decides what stays allocated, and the
// driver maps, flushes and frees by itself. On the list path, a DRIVER_LIST_CONTROL routine
// receives a finished scatter/gather list, which is handed back afterwards. Contiguous memory is
// allocated separately, without an adapter.
typedef enum _IO_ALLOCATION_ACTION {
    // The values start at 1, so a zeroed action names none of them. This one keeps both the
    // channel and the map registers until they are freed explicitly.
    KeepObject = 1,
    DeallocateObject,
    // Gives up the channel but keeps the map registers for the transfer still running; they must
    // be returned later with FreeMapRegisters. This is the usual answer of a bus-master driver.
    DeallocateObjectKeepRegisters
} IO_ALLOCATION_ACTION, *PIO_ALLOCATION_ACTION;

// Runs at DISPATCH_LEVEL once the adapter channel and map registers are allocated.
typedef IO_ALLOCATION_ACTION NTAPI DRIVER_CONTROL(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID MapRegisterBase,
                                                  PVOID Context);
typedef DRIVER_CONTROL* PDRIVER_CONTROL;

// One run of consecutive device addresses: Length bytes starting at Address. Program the device
// with Address, not with a processor address.
typedef struct _SCATTER_GATHER_ELEMENT {
    PHYSICAL_ADDRESS Address;
    ULONG Length;
    ULONG_PTR Reserved;
} SCATTER_GATHER_ELEMENT, *PSCATTER_GATHER_ELEMENT;

typedef struct _SCATTER_GATHER_LIST {
    ULONG NumberOfElements;
    ULONG_PTR Reserved;
    // Declared with one entry but used as a variable-length tail, with NumberOfElements telling
    // how many entries are valid. A list of 3 on a 64-bit build takes 16 + 3 * 24 = 88 bytes, so
    // sizeof the record is too small for more than one entry.
    SCATTER_GATHER_ELEMENT Elements[1];
} SCATTER_GATHER_LIST, *PSCATTER_GATHER_LIST;

// 64-bit: 8 for the address, 4 for the length, 4 of padding and 8 reserved make 24. 32-bit: 8 + 4
// + 4 = 16 without padding.
static_assert(sizeof(SCATTER_GATHER_ELEMENT) == (sizeof(void*) == 8 ? 24 : 16), "SCATTER_GATHER_ELEMENT layout");
static_assert(offsetof(SCATTER_GATHER_LIST, Elements) == (sizeof(void*) == 8 ? 16 : 8),
              "SCATTER_GATHER_LIST layout");

// Runs at DISPATCH_LEVEL with the scatter/gather list of the transfer.
typedef VOID NTAPI DRIVER_LIST_CONTROL(PDEVICE_OBJECT DeviceObject, PIRP Irp, PSCATTER_GATHER_LIST ScatterGather,
                                       PVOID Context);
typedef DRIVER_LIST_CONTROL* PDRIVER_LIST_CONTROL;

typedef enum _DMA_WIDTH {
    Width8Bits,
    Width16Bits,
    Width32Bits,
    Width64Bits,
    WidthNoWrap,
    // An upper bound for range checks, not a width: the real values are 0 to 4 and this one is 5.
    MaximumDmaWidth
} DMA_WIDTH, *PDMA_WIDTH;

typedef enum _DMA_SPEED {
    Compatible,
    TypeA,
    TypeB,
    TypeC,
    TypeF,
    MaximumDmaSpeed
} DMA_SPEED, *PDMA_SPEED;

#define DEVICE_DESCRIPTION_VERSION 0
#define DEVICE_DESCRIPTION_VERSION1 1
#define DEVICE_DESCRIPTION_VERSION2 2
#define DEVICE_DESCRIPTION_VERSION3 3

// Zero the record before filling it: unset flags then read as FALSE, and the version as 0. Only
// the struct tag is defined here, so the name DEVICE_DESCRIPTION used below must already come from
// an included header.
struct _DEVICE_DESCRIPTION {
    ULONG Version;
    BOOLEAN Master;
    BOOLEAN ScatterGather;
    BOOLEAN DemandMode;
    BOOLEAN AutoInitialize;
    BOOLEAN Dma32BitAddresses;
    BOOLEAN IgnoreCount;
    BOOLEAN Reserved1;
    BOOLEAN Dma64BitAddresses;
    ULONG BusNumber;
    ULONG DmaChannel;
    INTERFACE_TYPE InterfaceType;
    DMA_WIDTH DmaWidth;
    DMA_SPEED DmaSpeed;
    // The most bytes the device moves in one transfer; together with the address flags it bears on
    // how many map registers a transfer needs.
    ULONG MaximumLength;
    ULONG DmaPort;
    // Version 3
    ULONG DmaAddressWidth;
    ULONG DmaControllerInstance;
    ULONG DmaRequestLine;
    PHYSICAL_ADDRESS DeviceAddress;
};

// Eight one-byte flags after the 4-byte Version put BusNumber at 4 + 8 = 12; six more 4-byte
// members then put DmaPort at 12 + 24 = 36.
static_assert(offsetof(DEVICE_DESCRIPTION, BusNumber) == 12 && offsetof(DEVICE_DESCRIPTION, DmaPort) == 36,
              "DEVICE_DESCRIPTION layout");
static_assert(offsetof(DEVICE_DESCRIPTION, DmaRequestLine) == 48, "DEVICE_DESCRIPTION layout");
#if defined(_WIN64)
// (The 32-bit host aligns LARGE_INTEGER members to 4, so only the 64-bit size is Windows'.)
static_assert(sizeof(DEVICE_DESCRIPTION) == 64, "DEVICE_DESCRIPTION layout");
#endif

// Declared ahead of its definition because the two types refer to each other: the adapter points
// to the table, and the table's routines take the adapter.
typedef struct _DMA_OPERATIONS DMA_OPERATIONS, *PDMA_OPERATIONS;

// The adapter the HAL hands out; its private state follows this header.
struct _DMA_ADAPTER {
    USHORT Version;
    USHORT Size;
    // Calls go through this table with the adapter itself as first argument, as in
    // adapter->DmaOperations->PutDmaAdapter(adapter).
    PDMA_OPERATIONS DmaOperations;
};

// This and the following typedefs name function types, not pointers; the operations table adds the
// asterisk. Releasing the adapter comes last, after its buffers, channels and map registers have
// been given back.
typedef VOID NTAPI PUT_DMA_ADAPTER(PDMA_ADAPTER DmaAdapter);
// Yields two addresses for one buffer: the return value for the processor and *LogicalAddress for
// the device. The matching free needs both again, with the same length and cache setting.
typedef PVOID NTAPI ALLOCATE_COMMON_BUFFER(PDMA_ADAPTER DmaAdapter, ULONG Length, PPHYSICAL_ADDRESS LogicalAddress,
                                           BOOLEAN CacheEnabled);
typedef VOID NTAPI FREE_COMMON_BUFFER(PDMA_ADAPTER DmaAdapter, ULONG Length, PHYSICAL_ADDRESS LogicalAddress,
                                      PVOID VirtualAddress, BOOLEAN CacheEnabled);
typedef NTSTATUS NTAPI ALLOCATE_ADAPTER_CHANNEL(PDMA_ADAPTER DmaAdapter, PDEVICE_OBJECT DeviceObject,
                                                ULONG NumberOfMapRegisters, PDRIVER_CONTROL ExecutionRoutine,
                                                PVOID Context);
// Call it when the device has finished and before the map registers are freed. If a read went
// through bounce pages, this is the step that brings the data into the caller's buffer.
typedef BOOLEAN NTAPI FLUSH_ADAPTER_BUFFERS(PDMA_ADAPTER DmaAdapter, PMDL Mdl, PVOID MapRegisterBase, PVOID CurrentVa,
                                            ULONG Length, BOOLEAN WriteToDevice);
typedef VOID NTAPI FREE_ADAPTER_CHANNEL(PDMA_ADAPTER DmaAdapter);
typedef VOID NTAPI FREE_MAP_REGISTERS(PDMA_ADAPTER DmaAdapter, PVOID MapRegisterBase, ULONG NumberOfMapRegisters);
// Length is read and written: the bytes wanted go in, the bytes mapped come out, possibly fewer.
// If 8192 are wanted and 4096 are mapped, the next call continues at CurrentVa + 4096 with the
// remaining 4096.
typedef PHYSICAL_ADDRESS NTAPI MAP_TRANSFER(PDMA_ADAPTER DmaAdapter, PMDL Mdl, PVOID MapRegisterBase, PVOID CurrentVa,
                                            PULONG Length, BOOLEAN WriteToDevice);
typedef ULONG NTAPI GET_DMA_ALIGNMENT(PDMA_ADAPTER DmaAdapter);
typedef ULONG NTAPI READ_DMA_COUNTER(PDMA_ADAPTER DmaAdapter);
typedef NTSTATUS NTAPI GET_SCATTER_GATHER_LIST(PDMA_ADAPTER DmaAdapter, PDEVICE_OBJECT DeviceObject, PMDL Mdl,
                                               PVOID CurrentVa, ULONG Length, PDRIVER_LIST_CONTROL ExecutionRoutine,
                                               PVOID Context, BOOLEAN WriteToDevice);
// Ends the transfer begun with GetScatterGatherList, including the flush and the release of its
// map registers, so WriteToDevice must repeat the direction given there.
typedef VOID NTAPI PUT_SCATTER_GATHER_LIST(PDMA_ADAPTER DmaAdapter, PSCATTER_GATHER_LIST ScatterGather,
                                           BOOLEAN WriteToDevice);
// Tells how large a buffer BUILD_SCATTER_GATHER_LIST needs for the same range, for callers that
// supply the list's memory themselves.
typedef NTSTATUS NTAPI CALCULATE_SCATTER_GATHER_LIST_SIZE(PDMA_ADAPTER DmaAdapter, PMDL Mdl, PVOID CurrentVa,
                                                          ULONG Length, PULONG ScatterGatherListSize,
                                                          PULONG pNumberOfMapRegisters);
typedef NTSTATUS NTAPI BUILD_SCATTER_GATHER_LIST(PDMA_ADAPTER DmaAdapter, PDEVICE_OBJECT DeviceObject, PMDL Mdl,
                                                 PVOID CurrentVa, ULONG Length, PDRIVER_LIST_CONTROL ExecutionRoutine,
                                                 PVOID Context, BOOLEAN WriteToDevice, PVOID ScatterGatherBuffer,
                                                 ULONG ScatterGatherLength);
typedef NTSTATUS NTAPI BUILD_MDL_FROM_SCATTER_GATHER_LIST(PDMA_ADAPTER DmaAdapter, PSCATTER_GATHER_LIST ScatterGather,
                                                          PMDL OriginalMdl, PMDL* TargetMdl);

// Callers reach the routines by their position in this record, so members must not be reordered or
// inserted.
struct _DMA_OPERATIONS {
    ULONG Size;
    PUT_DMA_ADAPTER* PutDmaAdapter;
    ALLOCATE_COMMON_BUFFER* AllocateCommonBuffer;
    FREE_COMMON_BUFFER* FreeCommonBuffer;
    ALLOCATE_ADAPTER_CHANNEL* AllocateAdapterChannel;
    FLUSH_ADAPTER_BUFFERS* FlushAdapterBuffers;
    FREE_ADAPTER_CHANNEL* FreeAdapterChannel;
    FREE_MAP_REGISTERS* FreeMapRegisters;
    MAP_TRANSFER* MapTransfer;
    GET_DMA_ALIGNMENT* GetDmaAlignment;
    READ_DMA_COUNTER* ReadDmaCounter;
    GET_SCATTER_GATHER_LIST* GetScatterGatherList;
    PUT_SCATTER_GATHER_LIST* PutScatterGatherList;
    CALCULATE_SCATTER_GATHER_LIST_SIZE* CalculateScatterGatherList;
    BUILD_SCATTER_GATHER_LIST* BuildScatterGatherList;
    BUILD_MDL_FROM_SCATTER_GATHER_LIST* BuildMdlFromScatterGatherList;
};

// The 15 routine pointers plus Size, which padding widens to a full pointer slot on 64-bit builds,
// make 16 slots: 128 bytes there and 64 on 32-bit builds.
static_assert(sizeof(DMA_OPERATIONS) == sizeof(void*) * 16, "DMA_OPERATIONS layout");

// NumberOfMapRegisters receives the most map registers one transfer may take.
NTKERNELAPI PDMA_ADAPTER NTAPI IoGetDmaAdapter(PDEVICE_OBJECT PhysicalDeviceObject,
                                               PDEVICE_DESCRIPTION DeviceDescription,
                                               PULONG NumberOfMapRegisters);

// Processor caches are coherent with DMA here, as on x86: nothing to do.
inline VOID KeFlushIoBuffers(PMDL Mdl, BOOLEAN ReadOperation, BOOLEAN DmaOperation)
{
    // The parameters stay in the signature so that driver code calls it the same way in both
    // builds; the macros only silence unused-parameter warnings.
    UNREFERENCED_PARAMETER(Mdl);
    UNREFERENCED_PARAMETER(ReadOperation);
    UNREFERENCED_PARAMETER(DmaOperation);
}

// ---------------------------------------------------------------------------
// Physically contiguous memory

typedef ULONG NODE_REQUIREMENT;
#define MM_ANY_NODE_OK 0x80000000

NTKERNELAPI PVOID NTAPI MmAllocateContiguousMemory(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS HighestAcceptableAddress);
// A non-zero BoundaryAddressMultiple forbids the block to cross a multiple of that value; zero
// sets no such limit. With 0x10000, a block of 0x3000 bytes cannot start at 0xE000, because it
// would run to 0x11000.
NTKERNELAPI PVOID NTAPI MmAllocateContiguousMemorySpecifyCache(SIZE_T NumberOfBytes,
                                                               PHYSICAL_ADDRESS LowestAcceptableAddress,
                                                               PHYSICAL_ADDRESS HighestAcceptableAddress,
                                                               PHYSICAL_ADDRESS BoundaryAddressMultiple,
                                                               MEMORY_CACHING_TYPE CacheType);
NTKERNELAPI PVOID NTAPI MmAllocateContiguousMemorySpecifyCacheNode(SIZE_T NumberOfBytes,
                                                                   PHYSICAL_ADDRESS LowestAcceptableAddress,
                                                                   PHYSICAL_ADDRESS HighestAcceptableAddress,
                                                                   PHYSICAL_ADDRESS BoundaryAddressMultiple,
                                                                   MEMORY_CACHING_TYPE CacheType,
                                                                   NODE_REQUIREMENT PreferredNode);
NTKERNELAPI VOID NTAPI MmFreeContiguousMemory(PVOID BaseAddress);
// Counterpart of the SpecifyCache allocations; size and cache type must be those of the
// allocation.
NTKERNELAPI VOID NTAPI MmFreeContiguousMemorySpecifyCache(PVOID BaseAddress, SIZE_T NumberOfBytes,
                                                          MEMORY_CACHING_TYPE CacheType);
// The physical address of simulated physical memory (contiguous memory, common buffers);
// zero for any other address (pool has no device-visible address here).
NTKERNELAPI PHYSICAL_ADDRESS NTAPI MmGetPhysicalAddress(PVOID BaseAddress);

} // extern "C"
