// The record of one data transfer, shared by the transport that starts it and the
// interrupt service routine and DPC that finish it. It lives in the function device's
// extension (`fdx::Xfer`) from AddDevice to removal; the I/O engine's start-up fills in
// the adapter and its map-register budget.
#pragma once

#include <nt/kernel.h>

// TransferState values.
constexpr LONG TRANS_NOT_READY = 0;  // chunk done, the transfer goes on
constexpr LONG TRANS_RESULT_OK = 1;
constexpr LONG TRANS_RESULT_FAIL = 2;
constexpr LONG TRANS_IDLE = 3;       // before the first transfer

// CurrentDir values.
constexpr UCHAR TR_DIR_TO_CARD = 0;
constexpr UCHAR TR_DIR_FROM_CARD = 1;
constexpr UCHAR TR_DIR_NONE = 2;

struct tr_pcie_xfer {
    volatile LONG TransferState;
    volatile UCHAR TransDone;   // the DPC has finished the current transfer
    UCHAR DmaUsesSgList;        // the transfer runs from a scatter/gather list
    UCHAR DmaAdma3;             // its list follows the ADMA3 chain: SD data while ADMA3 is active
    UCHAR CurrentDir;           // TR_DIR_*
    volatile LONG TransferError; // bit 0: the last transfer failed with a data error
    KEVENT TransferDoneEvent;   // synchronization event, set by the DPC
    KSPIN_LOCK DpcLock;         // held by the DPC, and by the transport when it takes
                                // back the resources of a transfer it gave up on

    PDMA_ADAPTER DmaAdapter;
    ULONG NumberOfMapRegisters; // map registers one transfer may take
    PDEVICE_OBJECT DmaDevice;   // the device object the adapter calls are made for

    // The request's buffer: its MDL, system address and the MDL's virtual address.
    PMDL pMdl;
    PVOID CurrentBuffer;
    PVOID CurrentUserVa;

    // The mapping of the transfer in flight.
    PSCATTER_GATHER_LIST DmaSgList;
    PVOID RegBase;
    ULONG DmaMapRegisterCount;
    volatile LONG baseregAllocCount;
    PUCHAR DmaCurrentVa;
    ULONG DmaChunkLength;
    ULONG DmaRemaining;
    ULONG DmaDone;

    // Caller-prepared room for BuildScatterGatherList, and the bytes of the transfer
    // that uses it.
    PVOID pSGListBuffer;
    ULONG SGListLength;
    ULONG SGListTransferByteNum;

    // The transport's DMA bounce buffer and the request buffer it stands in for.
    PVOID BounceBuffer;
    PMDL SavedMdl;
    PVOID SavedBuffer;
    PVOID SavedUserVa;
};

// Prepares the record before the first transfer (event, lock, state TRANS_IDLE).
void tr_pcie_xfer_init(tr_pcie_xfer* x);
