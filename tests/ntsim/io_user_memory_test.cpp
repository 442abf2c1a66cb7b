// User memory by process: a 32-bit process's buffers lie below 4 GiB, where its 32-bit
// pointers reach them, a native process's anywhere; either way the accessible part can
// be used and secured and the rest faults.
#include <cstdint>

#include "support/sim_test.h"
#include "support/user_caller.h"

namespace {

using ntsim_test::UserBuffer;

struct MemoryCase {
    const char* name;
    bool is_32bit;
    size_t size, accessible;
};

const MemoryCase memory_cases[] = {
    {"native", false, 6000, 6000},
    {"native_half", false, 6000, 3000},
    {"32bit", true, 6000, 6000},
    {"32bit_half", true, 6000, 3000},
    {"32bit_1MiB", true, 1u << 20, 1u << 20},
};

class IoUserMemoryTest : public ntsim_test::SimTest, public ::testing::WithParamInterface<MemoryCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, IoUserMemoryTest, ::testing::ValuesIn(memory_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(IoUserMemoryTest, LiesWhereTheProcessReachesAndFaultsBeyondItsAccessiblePart)
{
    const MemoryCase c = GetParam();
    run([&] {
        ntsim::io::UserProcess process;
        process.is_32bit = c.is_32bit;
        UserBuffer buffer(c.size, c.accessible, process);
        ASSERT_NE(buffer.data(), nullptr);
        const auto start = reinterpret_cast<uintptr_t>(buffer.data());
        if (c.is_32bit) {
            EXPECT_LE(uint64_t(start) + c.size, uint64_t(1) << 32);
        }
        EXPECT_TRUE(ntsim::io::user_range_accessible(buffer.data(), c.accessible));
        EXPECT_FALSE(ntsim::io::user_range_accessible(buffer.data(), c.accessible + 1));
        buffer.data()[c.accessible - 1] = 0x5A; // the last usable byte is really there
        HANDLE secured = MmSecureVirtualMemory(buffer.data(), ULONG(c.accessible), PAGE_READWRITE);
        EXPECT_NE(secured, nullptr);
        if (secured != nullptr)
            MmUnsecureVirtualMemory(secured);
        EXPECT_EQ(MmSecureVirtualMemory(buffer.data(), ULONG(c.size + 1), PAGE_READWRITE), nullptr);
    });
}

} // namespace
