// The I/O engine's part of the function device's extension (`fdx::Io`): the hardware
// resources that start-up takes and clean-up gives back, the DMA buffers, the worker
// threads, the state of the request in execution and the polling thread's state.
#pragma once

#include <nt/kernel.h>

// Read/write cache sets: at most this many ping and pong buffers.
constexpr ULONG TAV_TDMA_MAX_SETS = 10;
// The bounce buffer of block commands: 1 MiB, physically contiguous below 4 GiB.
constexpr ULONG TAV_BOUNCE_SIZE = 0x100000;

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
    UCHAR ExtraParasLoaded;

    // Set by the ISR when it recorded a transfer result for the DPC; a DPC queued only to
    // wake the polling thread finds it clear and leaves the transfer alone.
    volatile LONG DpcTransferPending;

    // Worker threads.
    HANDLE IoThread, InternalDevCtrlThread, PollingThread;
    volatile UCHAR IoThreadStop, InternalDevCtrlStop, PollingStop;
    ULONG CprmGateRetries;

    // The command in execution.
    UCHAR CurrentLun;
    UCHAR BounceInUse;
    UCHAR TdmaTransfer;
    UCHAR QueryPowerReceived; // a device query-power request arrived

    // Polling thread.
    volatile UCHAR PollingHeld;
    volatile LONG PollingWakeupPending;
    UCHAR SetEvtRstDone;
    LONGLONG LastResentIoTime;
};
