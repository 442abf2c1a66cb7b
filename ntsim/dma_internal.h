// What the DMA files of ntsim share: the adapter behind a DMA_ADAPTER pointer
// and its outstanding resources. Everything here is guarded by dma_lock(),
// which is never held while a driver routine runs.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "hal_machine.h"

namespace ntsim::hal {

// A source or destination piece of a transfer in host memory.
struct Segment {
    uint8_t* host;
    ULONG length;
};

// A run of map registers: bounce pages in simulated physical memory.
struct MapRegisters {
    uint64_t physical;
    uint8_t* host;
    ULONG count;
};

// The bounce pages behind one scatter/gather list.
struct BouncedList {
    uint64_t physical;
    uint8_t* host;
    std::vector<Segment> segments;
    bool caller_buffer;  // built in the caller's buffer (BuildScatterGatherList)
};

struct Adapter {
    DMA_ADAPTER header{};
    PDEVICE_OBJECT pdo = nullptr;
    PDRIVER_OBJECT owner = nullptr;
    ULONG max_map_registers = 0;
    bool channel_busy = false;
    std::deque<std::function<void()>> waiting_for_channel;
    std::map<MapRegisters*, bool> registers;  // held runs; true while the channel keeps them
    std::map<PVOID, std::pair<uint64_t, ULONG>> common_buffers;  // host -> (logical, length)
    std::map<PSCATTER_GATHER_LIST, BouncedList> lists;
};

std::mutex& dma_lock();
// The adapter behind a pointer a driver passed, or nullptr (a verifier failure
// naming `call`). Lock held.
Adapter* find_adapter(const char* call, PDMA_ADAPTER adapter);

// The host pieces of [current_va, current_va + length) of an MDL chain; false when
// the range leaves the chain. `current_va` must lie in the first MDL.
bool mdl_segments(PMDL mdl, PVOID current_va, ULONG length, std::vector<Segment>* out);

// Runs `fn` at DISPATCH_LEVEL, raising the caller's IRQL when it is lower.
void at_dispatch(const std::function<void()>& fn);

extern DMA_OPERATIONS g_dma_operations;

} // namespace ntsim::hal

// The scatter/gather operations (dma_scatter_gather.cpp).
extern "C" {
NTSTATUS NTAPI ntsim_GetScatterGatherList(PDMA_ADAPTER, PDEVICE_OBJECT, PMDL, PVOID, ULONG, PDRIVER_LIST_CONTROL, PVOID,
                                          BOOLEAN);
VOID NTAPI ntsim_PutScatterGatherList(PDMA_ADAPTER, PSCATTER_GATHER_LIST, BOOLEAN);
NTSTATUS NTAPI ntsim_CalculateScatterGatherList(PDMA_ADAPTER, PMDL, PVOID, ULONG, PULONG, PULONG);
NTSTATUS NTAPI ntsim_BuildScatterGatherList(PDMA_ADAPTER, PDEVICE_OBJECT, PMDL, PVOID, ULONG, PDRIVER_LIST_CONTROL,
                                            PVOID, BOOLEAN, PVOID, ULONG);
NTSTATUS NTAPI ntsim_BuildMdlFromScatterGatherList(PDMA_ADAPTER, PSCATTER_GATHER_LIST, PMDL, PMDL*);
}
