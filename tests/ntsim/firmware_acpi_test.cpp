// ACPI tables through nt_get_firmware_table: RSDP -> XSDT (or RSDT) -> MCFG in
// simulated physical memory, the buffer-too-small rule, and tables that are
// missing or broken.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hal_fake_platform.h"
#include "ntsim/hal_machine.h"
#include "support/sim_test.h"

namespace {

using ntsim_test::FakeMemory;
using ntsim_test::FakePlatform;

constexpr uint64_t kRsdp = FakeMemory::kBase + 0x1000;
constexpr uint64_t kRoot = FakeMemory::kBase + 0x2000;
constexpr uint64_t kFacp = FakeMemory::kBase + 0x3000;
constexpr uint64_t kMcfg = FakeMemory::kBase + 0x4000;
constexpr uint32_t kMcfgLength = 44 + 16;  // header, reserved, one allocation

void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// A system description table: signature, length, a body of `fill` bytes.
void table(FakePlatform& m, uint64_t at, const char* signature, uint32_t length, uint8_t fill)
{
    uint8_t* p = m.memory_.host(at, length);
    std::memset(p, fill, length);
    std::memcpy(p, signature, 4);
    put32(p + 4, length);
}

// RSDP revision 2 with an XSDT, or revision 0 with an RSDT; the root lists a
// FACP table first, then the MCFG.
void build(FakePlatform& m, bool extended)
{
    uint8_t* rsdp = m.memory_.host(kRsdp, 36);
    std::memset(rsdp, 0, 36);
    std::memcpy(rsdp, "RSD PTR ", 8);
    rsdp[15] = extended ? 2 : 0;
    const size_t entry = extended ? 8 : 4;
    const uint32_t root_length = uint32_t(36 + 2 * entry);
    table(m, kRoot, extended ? "XSDT" : "RSDT", root_length, 0);
    uint8_t* root = m.memory_.host(kRoot, root_length);
    if (extended) {
        put64(rsdp + 24, kRoot);
        put64(root + 36, kFacp);
        put64(root + 44, kMcfg);
    } else {
        put32(rsdp + 16, uint32_t(kRoot));
        put32(root + 36, uint32_t(kFacp));
        put32(root + 40, uint32_t(kMcfg));
    }
    table(m, kFacp, "FACP", 116, 0x11);
    table(m, kMcfg, "MCFG", kMcfgLength, 0x5A);
}

class FirmwareTables : public ntsim_test::SimTest, public ::testing::WithParamInterface<bool> {
protected:
    FirmwareTables()
    {
        ntsim::hal::attach(&machine);
        build(machine, GetParam());
        ntsim::hal::set_acpi_root(kRsdp);
    }
    ~FirmwareTables() override { ntsim::hal::attach(nullptr); }

    FakePlatform machine{kernel.scheduler()};
};

TEST_P(FirmwareTables, McfgIsFoundThroughTheRootTableAndCopiedWhole)
{
    run([&] {
        std::vector<uint8_t> buffer(128, 0xEE);
        ULONG returned = 0;
        ASSERT_EQ(nt_get_firmware_table(NT_FIRMWARE_PROVIDER_ACPI, NT_TAG("MCFG"), buffer.data(), ULONG(buffer.size()),
                                        &returned),
                  STATUS_SUCCESS);
        EXPECT_EQ(returned, kMcfgLength);
        EXPECT_EQ(std::memcmp(buffer.data(), machine.memory_.host(kMcfg, kMcfgLength), kMcfgLength), 0);
        EXPECT_EQ(buffer[kMcfgLength], 0xEE);  // nothing past the table
    });
}

// Too small (or no buffer): STATUS_BUFFER_TOO_SMALL, the length needed, nothing written.
TEST_P(FirmwareTables, ASmallBufferGetsTheLengthNeededAndNothingElse)
{
    run([&] {
        std::vector<uint8_t> buffer(kMcfgLength - 1, 0xEE);
        ULONG returned = 0;
        EXPECT_EQ(nt_get_firmware_table(NT_FIRMWARE_PROVIDER_ACPI, NT_TAG("MCFG"), buffer.data(), ULONG(buffer.size()),
                                        &returned),
                  STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(returned, kMcfgLength);
        EXPECT_EQ(buffer, std::vector<uint8_t>(kMcfgLength - 1, 0xEE));
        returned = 0;
        EXPECT_EQ(nt_get_firmware_table(NT_FIRMWARE_PROVIDER_ACPI, NT_TAG("MCFG"), nullptr, 0, &returned),
                  STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(returned, kMcfgLength);
    });
}

TEST_P(FirmwareTables, MissingOrBrokenTablesAreNotFound)
{
    run([&] {
        uint8_t buffer[256];
        ULONG returned = 1;
        EXPECT_EQ(nt_get_firmware_table(NT_FIRMWARE_PROVIDER_ACPI, NT_TAG("SSDT"), buffer, sizeof buffer, &returned),
                  STATUS_NOT_FOUND);
        EXPECT_EQ(returned, 0u);
        EXPECT_EQ(nt_get_firmware_table(NT_TAG("FIRM"), NT_TAG("MCFG"), buffer, sizeof buffer, &returned),
                  STATUS_NOT_FOUND);
        // A table claiming more memory than the machine has.
        put32(machine.memory_.host(kMcfg + 4, 4), 0x7FFFFFFF);
        EXPECT_EQ(nt_get_firmware_table(NT_FIRMWARE_PROVIDER_ACPI, NT_TAG("MCFG"), buffer, sizeof buffer, &returned),
                  STATUS_NOT_FOUND);
        // An RSDP without its signature.
        machine.memory_.host(kRsdp, 1)[0] = 'X';
        EXPECT_EQ(nt_get_firmware_table(NT_FIRMWARE_PROVIDER_ACPI, NT_TAG("FACP"), buffer, sizeof buffer, &returned),
                  STATUS_NOT_FOUND);
        EXPECT_EQ(returned, 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(Roots, FirmwareTables, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Xsdt" : "Rsdt"; });

} // namespace
