// Register and port access through the HAL, and the verifier's view of mappings.
#include <gtest/gtest.h>

#include "hal_fake_platform.h"
#include "ntsim/core.h"
#include "ntsim/hal_machine.h"

namespace {

using ntsim_test::FakePlatform;

struct HalAccess : ::testing::Test {
    ntsim::Core kernel;
    FakePlatform machine{kernel.scheduler};
    void SetUp() override { ntsim::hal::attach(&machine); }
    void TearDown() override { ntsim::hal::attach(nullptr); }
};

PVOID map_bar(SIZE_T length)
{
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = FakePlatform::kBar;
    return MmMapIoSpace(pa, length, MmNonCached);
}

TEST_F(HalAccess, RegistersReachTheMachineThroughTheMapping)
{
    EXPECT_TRUE(kernel.run([&] {
        auto* base = static_cast<PUCHAR>(map_bar(0x100));
        ASSERT_NE(base, nullptr);
        WRITE_REGISTER_ULONG(reinterpret_cast<PULONG>(base + 0x20), 0x12345678);
        EXPECT_EQ(machine.regs[0x20], 0x78);
        EXPECT_EQ(READ_REGISTER_USHORT(reinterpret_cast<PUSHORT>(base + 0x22)), 0x1234);
        EXPECT_EQ(READ_REGISTER_UCHAR(base + 0x21), 0x56);
        ULONG64 wide = 0x1122334455667788ull;
        WRITE_REGISTER_ULONG64(reinterpret_cast<PULONG64>(base + 0x40), wide);
        EXPECT_EQ(READ_REGISTER_ULONG64(reinterpret_cast<PULONG64>(base + 0x40)), wide);
        MmUnmapIoSpace(base, 0x100);
    }));
}

TEST_F(HalAccess, PortsReachTheMachine)
{
    EXPECT_TRUE(kernel.run([&] {
        WRITE_PORT_ULONG(reinterpret_cast<PULONG>(0xCF8), 0x80000000);
        EXPECT_EQ(machine.ports[0xCF8], 0x80000000u);
        machine.ports[0x80] = 0x5A;
        EXPECT_EQ(READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(0x80)), 0x5A);
    }));
}

TEST_F(HalAccess, AccessThroughADeadMappingIsCaught)
{
    kernel.verifier.expect("not a live I/O-space mapping");
    EXPECT_TRUE(kernel.run([&] {
        auto* base = static_cast<PULONG>(map_bar(0x100));
        MmUnmapIoSpace(base, 0x100);
        const unsigned reads = machine.reads;
        EXPECT_EQ(READ_REGISTER_ULONG(base), 0xFFFFFFFFu);
        EXPECT_EQ(machine.reads, reads);  // the machine never saw it
    }));
    EXPECT_TRUE(kernel.verifier.unmet_expectations().empty());
}

TEST_F(HalAccess, AMappingStillAliveAtUnloadIsReported)
{
    kernel.verifier.expect("I/O space still mapped");
    EXPECT_TRUE(kernel.run([&] {
        PVOID base = map_bar(0x100);
        EXPECT_EQ(ntsim::hal::check_unload(nullptr), 1u);
        MmUnmapIoSpace(base, 0x100);
        EXPECT_EQ(ntsim::hal::check_unload(nullptr), 0u);
    }));
    EXPECT_TRUE(kernel.verifier.unmet_expectations().empty());
}

} // namespace
