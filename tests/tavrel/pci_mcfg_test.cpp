// Locating the ECAM window at AddDevice: through the system's firmware-table query on
// Vista and later, through the registry copy of the ACPI root table (RSDT or XSDT) on
// older systems or when the firmware has no MCFG; only when the parameters ask for it,
// and never kept when the bridge's configuration space is off limits. The registry copy
// is outside input: only the bytes it holds are read.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame_fixture.h"

namespace {

enum class Copy { none, rsdt, xsdt, rsdt_cut_short, not_a_root_table };
// The firmware's MCFG: in its tables and answered by the firmware-table query, missing
// from its tables, or in its tables but not answered by the query.
enum class Firmware { mcfg, no_mcfg, query_fails };

struct McfgCase {
    const char* name;
    ULONG major, minor;
    Firmware firmware;
    Copy copy;
    ULONG mm_mode_enable, host_cfg_disable;
    UCHAR found;
};

hwsim::MachineConfig machine_for(const McfgCase& c)
{
    hwsim::MachineConfig config;
    config.acpi_with_mcfg = c.firmware != Firmware::no_mcfg;
    return config;
}

class PciMcfgSearch : public frame_test::ReaderFixture, public ::testing::WithParamInterface<McfgCase> {
protected:
    PciMcfgSearch() : ReaderFixture(machine_for(GetParam())) {}

    // The root table as Windows copies it into the registry: the last value of the key
    // reached through first subkeys below ...\ACPI\RSDT.
    void copy_root_table_to_registry(Copy copy)
    {
        if (copy == Copy::none)
            return;
        const auto& rsdp = *reinterpret_cast<const hwsim::AcpiRsdp*>(
            machine.ram().host(machine.rsdp_address(), sizeof(hwsim::AcpiRsdp)));
        const hwsim::PhysAddr table = copy == Copy::xsdt ? rsdp.xsdt_address : rsdp.rsdt_address;
        const auto& header =
            *reinterpret_cast<const hwsim::AcpiHeader*>(machine.ram().host(table, sizeof(hwsim::AcpiHeader)));
        const uint8_t* bytes = machine.ram().host(table, header.length);
        std::vector<uint8_t> image(bytes, bytes + header.length);
        if (copy == Copy::rsdt_cut_short)
            image.resize(sizeof(hwsim::AcpiHeader) + 4); // the first entry only; the header claims two
        if (copy == Copy::not_a_root_table)
            std::memcpy(image.data(), "FACP", 4);
        std::string hex;
        for (uint8_t b : image) {
            char two[4];
            std::snprintf(two, sizeof two, "%02x,", b);
            hex += two;
        }
        hex.pop_back();
        ASSERT_TRUE(ntsim::registry::load_fixture(
            "[\\Registry\\Machine\\Hardware\\ACPI\\RSDT\\HWSIM_\\HWSIMPC1\\00000001]\n"
            "\"00000000\"=hex:" + hex + "\n"));
    }
};

INSTANTIATE_TEST_SUITE_P(
    Searches, PciMcfgSearch,
    ::testing::Values(McfgCase{"firmware_table", 10, 0, Firmware::mcfg, Copy::none, 1, 0, 1},
                      McfgCase{"not_asked_for", 10, 0, Firmware::mcfg, Copy::rsdt, 0, 0, 0},
                      McfgCase{"bridge_off_limits", 10, 0, Firmware::mcfg, Copy::none, 1, 1, 0},
                      McfgCase{"registry_rsdt_before_vista", 5, 1, Firmware::mcfg, Copy::rsdt, 1, 0, 1},
                      McfgCase{"registry_xsdt_before_vista", 5, 1, Firmware::mcfg, Copy::xsdt, 1, 0, 1},
                      McfgCase{"no_copy_before_vista", 5, 1, Firmware::mcfg, Copy::none, 1, 0, 0},
                      McfgCase{"copy_cut_short", 5, 1, Firmware::mcfg, Copy::rsdt_cut_short, 1, 0, 0},
                      McfgCase{"copy_not_a_root_table", 5, 1, Firmware::mcfg, Copy::not_a_root_table, 1, 0, 0},
                      McfgCase{"registry_when_the_query_fails", 10, 0, Firmware::query_fails, Copy::xsdt, 1, 0, 1},
                      McfgCase{"no_mcfg_anywhere", 10, 0, Firmware::no_mcfg, Copy::rsdt, 1, 0, 0}),
    [](const ::testing::TestParamInfo<McfgCase>& info) { return std::string(info.param.name); });

TEST_P(PciMcfgSearch, FindsTheWindowAsAsked)
{
    kernel.set_version(GetParam().major, GetParam().minor, 2600);
    const hwsim::kc::ChipId chip = hwsim::kc::ChipId::kc31;
    plug(&chip);
    if (GetParam().firmware == Firmware::query_fails)
        ntsim::hal::set_acpi_root(0);
    with_driver([&] {
        copy_root_table_to_registry(GetParam().copy);
        set_parameters(frame_test::dword_line("mmModeEnable", GetParam().mm_mode_enable) +
                       frame_test::dword_line("HostCfgDisable", GetParam().host_cfg_disable));
        ntsim::pnp::add_machine();
        fdx* f = ext();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->bMcfgEntry, GetParam().found);
        if (GetParam().found) {
            const tav_mcfg_entry entry = f->McfgEntry; // packed: compared by value
            const ULONGLONG base = entry.McfgBaseAddr;
            const USHORT segment = entry.Segment;
            EXPECT_EQ(base, machine.config().ecam.base);
            EXPECT_EQ(segment, 0);
            EXPECT_EQ(entry.StartBus, machine.config().ecam.start_bus);
            EXPECT_EQ(entry.EndBus, machine.config().ecam.end_bus);
        }
    });
}

} // namespace
