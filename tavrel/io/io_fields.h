// The I/O engine's part of the function device's extension (`fdx::Io`): the hardware
// resources that start-up takes and clean-up gives back, the DMA buffers, the worker
// threads, the state of the request in execution and the polling thread's state.
#pragma once

#include <nt/kernel.h>

// Read/write cache sets: at most this many ping and pong buffers.
constexpr ULONG TAV_TDMA_MAX_SETS = 10;
// The bounce buffer of block commands: 1 MiB, physically contiguous below 4 GiB.
constexpr ULONG TAV_BOUNCE_SIZE = 0x100000;

// LUNs the card-status update keeps state for (one per child).
constexpr ULONG TAV_IO_LUNS = 8;
// Length of the card status record and of a card's identity.
constexpr ULONG TAV_CARD_STATUS_LEN = 16;
constexpr ULONG TAV_CARD_ID_LEN = 16;

// What the card-status update asks of the PnP manager for one LUN.
enum tav_lun_action : UCHAR {
    LUN_CHANGE_NONE = 1,
    LUN_CHANGE_ADD = 2,
    LUN_CHANGE_REMOVE = 3,
};
struct lun_change {
    UCHAR action;           // tav_lun_action
    PDEVICE_OBJECT old_pdo; // the child a removal makes disappear; NULL otherwise
};

// InterruptConnectKind values.
constexpr ULONG TAV_INT_NONE = 0;
constexpr ULONG TAV_INT_LINE = 1;    // IoConnectInterrupt
constexpr ULONG TAV_INT_CONNECT_EX = 2; // IoConnectInterruptEx

struct tav_io_fields {
    // Hardware resources (start-up to clean-up).
    ULONG RegisterWindowLength;
    ULONG InterruptConnectKind;
    PKINTERRUPT InterruptObject;       // line-based connection
    PVOID InterruptConnectionContext;  // IoConnectInterruptEx: message table or interrupt object
    ULONG InterruptConnectVersion;     // the version IoConnectInterruptEx connected
    UCHAR InterruptLevel;
    ULONG InterruptVector;
    KAFFINITY InterruptAffinity;
    ULONG InterruptMode; // 1 Latched, 0 LevelSensitive
    UCHAR HasMessageInterrupt, HasLineInterrupt;

    // The transport's 4 KiB host command buffer, a common buffer of the adapter.
    PVOID CmdBufferVa;
    LONGLONG CmdBufferPa;
    PMDL CmdBufferMdl;
    UCHAR cmdBufRegNum;

    // Read/write cache buffers and the block bounce buffer.
    PVOID pPingBuffer[TAV_TDMA_MAX_SETS];
    PVOID pPongBuffer[TAV_TDMA_MAX_SETS];
    PHYSICAL_ADDRESS TDMAPingPhyAddr[TAV_TDMA_MAX_SETS];
    PHYSICAL_ADDRESS TDMAPongPhyAddr[TAV_TDMA_MAX_SETS];
    ULONG TdmaSets;   // sets allocated (what the free walks)
    ULONG TdmaSetLen; // bytes of each buffer
    PVOID pCurBuffer;
    PVOID pBufferFor4kAlign;
    PHYSICAL_ADDRESS PhyAddrFor4kAlign;
    PMDL MdlFor4kAlign; // describes the whole bounce buffer; transfers take a partial MDL of it
    UCHAR ExtraParasLoaded;

    // Set by the ISR when it recorded a transfer result for the DPC; a DPC queued only to
    // wake the polling thread finds it clear and leaves the transfer alone.
    volatile LONG DpcTransferPending;

    // Worker threads.
    HANDLE IoThread, InternalDevCtrlThread, PollingThread, CqThread, CardDetectThread;
    volatile UCHAR IoThreadStop, InternalDevCtrlStop, PollingStop, CqStop, CardDetectStop;
    // The start gave the I/O token to the threads; 0 before that and after a stop, while
    // the start or stop path keeps it.
    volatile LONG TokenGiven;
    ULONG CprmGateRetries;

    // The command in execution.
    UCHAR CurrentLun;
    UCHAR BounceInUse;
    UCHAR TdmaTransfer;
    UCHAR QueryPowerReceived; // a device query-power request arrived

    // Card-status update after a card change (one pass at a time).
    // The passes running, and TAV_CARD_STATUS_SHUT while the reader is going down and no
    // pass may start (card_status_gate.cpp). Zero, as a new extension has it: open.
    volatile LONG CardStatusGate;
    UCHAR DiskId[TAV_IO_LUNS][TAV_CARD_ID_LEN]; // identity of each LUN's card; all zero: none
    UCHAR DiskIdWpMark[TAV_IO_LUNS];            // 4 SD family, 8 Memory Stick, when write-protected
    UCHAR ReadStatusResult[TAV_CARD_STATUS_LEN]; // the status record of the LUN in the pass
    UCHAR CardType[TAV_IO_LUNS];                // card type code of each LUN in the pass; 0xFF none
    lun_change LunChanges[TAV_IO_LUNS];
    UCHAR CardReplaced;         // bit per LUN: a card exchanged behind a child showing a medium
    UCHAR CardPhysicalReplaced; // bit per LUN: a card exchanged behind a child whose card was ejected
    UCHAR CardClassChanged;     // bit per card class whose LUN changed in the pass
    UCHAR byIconNeedUpdate;     // set by the power paths: rewrite the children's shell state
    UCHAR FastStartup;          // set by the power paths: the system went down for a fast start-up

    // Polling thread.
    volatile UCHAR PollingHeld;
    volatile LONG PollingWakeupPending;
    UCHAR SetEvtRstDone;
    LONGLONG LastResentIoTime;
};
