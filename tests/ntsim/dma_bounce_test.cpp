// DMA through map registers and scatter/gather lists: data reaches pool memory
// only through the bounce pages, so a missing flush (or put) loses it.
#include <cstring>

#include <gtest/gtest.h>

#include "hal_fake_platform.h"
#include "ntsim/core.h"
#include "ntsim/hal_machine.h"

namespace {

using ntsim_test::FakePlatform;

// The fake platform is built on the kernel's scheduler, so `kernel` must stay declared before
// `machine`; members are then also destroyed in the safe-to-reference order, machine first. The
// platform is attached before a test body calls `kernel.run` and detached afterwards, so no
// pointer to a dead fixture member stays behind.
struct DmaBounce : ::testing::Test {
    ntsim::Core kernel;
    FakePlatform machine{kernel.scheduler};
    void SetUp() override { ntsim::hal::attach(&machine); }
    void TearDown() override { ntsim::hal::attach(nullptr); }
};

// Context handed through AllocateAdapterChannel to `packet_execution`. It lives on the test's
// stack, so the routine has to run before the test body leaves that scope.
struct Transfer {
    FakePlatform* machine;
    PMDL mdl;
    PVOID va;
    ULONG length;
    bool flush;
    PDMA_ADAPTER adapter;
};

// The device writes 0xD5 into whatever the logical address names, as a bus master would.
void device_writes(FakePlatform* machine, uint64_t logical, ULONG length)
{
    // Writes through the host view of the logical address, never through the buffer's own pointer,
    // so pool memory changes only if something copies the bytes back.
    std::memset(machine->memory_.host(logical, length), 0xD5, length);
}

// Runs once the map registers are granted: maps the transfer, plays the device's write, flushes if
// asked, then gives the registers back.
IO_ALLOCATION_ACTION NTAPI packet_execution(PDEVICE_OBJECT, PIRP, PVOID base, PVOID context)
{
    auto* t = static_cast<Transfer*>(context);
    // MapTransfer takes the wanted length and may return a shorter one, hence a local copy to
    // compare with the request.
    ULONG length = t->length;
    PHYSICAL_ADDRESS la = t->adapter->DmaOperations->MapTransfer(t->adapter, t->mdl, base, t->va, &length, FALSE);
    EXPECT_EQ(length, t->length);
    device_writes(t->machine, la.QuadPart, length);
    // The flush has to precede FreeMapRegisters, with the same base, address, length and direction
    // as the mapping; FALSE means device to memory.
    if (t->flush)
        t->adapter->DmaOperations->FlushAdapterBuffers(t->adapter, t->mdl, base, t->va, length, FALSE);
    // The count matches the 2 registers requested by the test. The return value keeps the HAL from
    // releasing them itself, so they must be freed here.
    t->adapter->DmaOperations->FreeMapRegisters(t->adapter, base, 2);
    return DeallocateObjectKeepRegisters;
}

class DmaFlush : public DmaBounce, public ::testing::WithParamInterface<bool> {};

TEST_P(DmaFlush, ReadFromDeviceArrivesOnlyAfterTheFlush)
{
    const bool flush = GetParam();
    EXPECT_TRUE(kernel.run([&] {
        DEVICE_OBJECT device{};
        DEVICE_DESCRIPTION description{};
        description.Version = DEVICE_DESCRIPTION_VERSION2;
        description.Master = TRUE;
        description.Dma32BitAddresses = TRUE;
        description.MaximumLength = 0x10000;
        ULONG registers = 0;
        PDMA_ADAPTER adapter = IoGetDmaAdapter(&device, &description, &registers);
        ASSERT_NE(adapter, nullptr);
        // 0x10000 bytes in 0x1000-byte pages need at least 16 registers.
        EXPECT_GE(registers, 16u);
        auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 0x1800, 'tsaD'));
        std::memset(buffer, 0, 0x1800);
        PMDL mdl = IoAllocateMdl(buffer, 0x1800, FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(mdl);
        // The transfer covers offsets 0x100 to 0x10FF, crossing one page boundary, which is why
        // two registers are requested.
        Transfer t{&machine, mdl, buffer + 0x100, 0x1000, flush, adapter};
        KIRQL old;
        // AllocateAdapterChannel must be called at DISPATCH_LEVEL.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        EXPECT_EQ(adapter->DmaOperations->AllocateAdapterChannel(adapter, &device, 2, packet_execution, &t),
                  STATUS_SUCCESS);
        KeLowerIrql(old);
        EXPECT_EQ(buffer[0x100], flush ? 0xD5 : 0x00);
        EXPECT_EQ(buffer[0x10FF], flush ? 0xD5 : 0x00);
        // First byte past the transfer: it stays zero with or without the flush.
        EXPECT_EQ(buffer[0x1100], 0x00);
        IoFreeMdl(mdl);
        ExFreePoolWithTag(buffer, 'tsaD');
        adapter->DmaOperations->PutDmaAdapter(adapter);
        EXPECT_EQ(machine.memory_.live(), 0u);
    }));
}

INSTANTIATE_TEST_SUITE_P(WithAndWithout, DmaFlush, ::testing::Bool());

// Keeps the list pointer for the later put, and a copy of its elements to check after the callback
// has returned.
struct Listed {
    PSCATTER_GATHER_LIST list = nullptr;
    std::vector<SCATTER_GATHER_ELEMENT> elements;
};

VOID NTAPI list_execution(PDEVICE_OBJECT, PIRP, PSCATTER_GATHER_LIST list, PVOID context)
{
    auto* listed = static_cast<Listed*>(context);
    listed->list = list;
    listed->elements.assign(list->Elements, list->Elements + list->NumberOfElements);
}

TEST_F(DmaBounce, ScatterGatherListCoversEveryPageInPhysicalMemory)
{
    EXPECT_TRUE(kernel.run([&] {
        DEVICE_OBJECT device{};
        DEVICE_DESCRIPTION description{};
        description.Version = DEVICE_DESCRIPTION_VERSION2;
        description.Master = TRUE;
        description.ScatterGather = TRUE;
        description.MaximumLength = 0x10000;
        ULONG registers = 0;
        PDMA_ADAPTER adapter = IoGetDmaAdapter(&device, &description, &registers);
        auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 0x3000, 'tsaD'));
        std::memset(buffer, 0x3C, 0x3000);
        // Starts 0x800 into the first page and ends at 0x2800, so it touches three pages.
        PMDL mdl = IoAllocateMdl(buffer + 0x800, 0x2000, FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(mdl);
        Listed listed;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        EXPECT_EQ(adapter->DmaOperations->GetScatterGatherList(adapter, &device, mdl, buffer + 0x800, 0x2000,
                                                               list_execution, &listed, TRUE),
                  STATUS_SUCCESS);
        ULONG total = 0;
        for (const SCATTER_GATHER_ELEMENT& e : listed.elements) {
            const uint8_t* p = machine.memory_.host(e.Address.QuadPart, e.Length);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p[0], 0x3C);  // the data went out to the device's side
            // No element may cross a page boundary.
            EXPECT_LE((e.Address.QuadPart & 0xFFF) + e.Length, 0x1000u);
            total += e.Length;
        }
        EXPECT_EQ(total, 0x2000u);
        EXPECT_EQ(listed.elements.size(), 3u);  // 0x800 + 0x1000 + 0x800
        // The put takes the same direction flag as the get and comes before the MDL, buffer and
        // adapter are released.
        adapter->DmaOperations->PutScatterGatherList(adapter, listed.list, TRUE);
        KeLowerIrql(old);
        IoFreeMdl(mdl);
        ExFreePoolWithTag(buffer, 'tsaD');
        adapter->DmaOperations->PutDmaAdapter(adapter);
        EXPECT_EQ(machine.memory_.live(), 0u);
    }));
}

} // namespace
