// The reader's configuration space: the capability walk (bounded on lists that loop),
// failures of the bus interface reported as failures, offsets kept inside the function's
// space, and on the machine the choice between the bus interface and the ECAM window,
// whose pages honour the window's bus range.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "frame_fixture.h"
#include "memlog_text.h"
#include "pci_config_space_stub.h"
#include "tavrel/frame/pci_config.h"
#include "tavrel/frame/trace.h"

namespace {

using pci_test::StubConfigSpace;

constexpr UCHAR CAP_PM = 0x01, CAP_MSI = 0x05, CAP_PCIE = 0x10, CAP_MISSING = 0x13;

struct Cap {
    UCHAR at, id, next;
};

// A header of `type` with the capability list `caps` starting at `first`.
void build_list(StubConfigSpace& s, UCHAR type, UCHAR first, std::initializer_list<Cap> caps)
{
    s.put16(0x06, 0x0010); // Status: capability list
    s.bytes()[0x0E] = type;
    s.bytes()[(type & 0x7F) == 2 ? 0x14 : 0x34] = first;
    for (const Cap& c : caps) {
        s.bytes()[c.at] = c.id;
        s.bytes()[c.at + 1] = c.next;
    }
}

void chain(StubConfigSpace& s)
{
    build_list(s, 0, 0x40, {{0x40, CAP_PM, 0x50}, {0x50, CAP_MSI, 0x70}, {0x70, CAP_PCIE, 0x00}});
}

TEST(PciCapabilityWalk, FindsAndEnds)
{
    struct Case {
        const char* name;
        UCHAR type, first;
        std::initializer_list<Cap> caps;
        UCHAR id;
        ULONG expected;
    };
    const Case cases[] = {
        {"first", 0, 0x40, {{0x40, CAP_PM, 0x50}, {0x50, CAP_PCIE, 0x00}}, CAP_PM, 0x40},
        {"last", 0, 0x40, {{0x40, CAP_PM, 0x50}, {0x50, CAP_PCIE, 0x00}}, CAP_PCIE, 0x50},
        {"missing", 0, 0x40, {{0x40, CAP_PM, 0x50}, {0x50, CAP_PCIE, 0x00}}, CAP_MISSING, 0},
        {"loop", 0, 0x40, {{0x40, CAP_PM, 0x50}, {0x50, CAP_MSI, 0x40}}, CAP_PCIE, 0},
        {"self_loop", 0, 0x48, {{0x48, CAP_PM, 0x48}}, CAP_PCIE, 0},
        {"pointer_into_header", 0, 0x40, {{0x40, CAP_PM, 0x20}, {0x20, CAP_PCIE, 0x00}}, CAP_PCIE, 0},
        {"low_pointer_bits_cleared", 0, 0x43, {{0x40, CAP_PM, 0x62}, {0x60, CAP_PCIE, 0x00}}, CAP_PCIE, 0x60},
        {"bridge_header", 0x81, 0x40, {{0x40, CAP_PCIE, 0x00}}, CAP_PCIE, 0x40},
        {"cardbus_pointer", 0x82, 0x80, {{0x80, CAP_PCIE, 0x00}}, CAP_PCIE, 0x80},
    };
    for (const Case& c : cases) {
        StubConfigSpace s;
        build_list(s, c.type, c.first, c.caps);
        EXPECT_EQ(tav_pci_find_capability(s.chip(), c.id), c.expected) << c.name;
    }
}

// Without a readable list the search answers the offset the chips' lists use.
TEST(PciCapabilityWalk, RefusesWhatItCannotRead)
{
    struct Case {
        const char* name;
        void (*spoil)(StubConfigSpace&);
    };
    const Case cases[] = {
        {"no_list", [](StubConfigSpace& s) { s.put16(0x06, 0); }},
        {"short_header", [](StubConfigSpace& s) { s.cut_answers_to(32); }},
        {"removed_reader", [](StubConfigSpace& s) { s.ext()->DeviceState = Removed; }},
        {"powered_down_reader", [](StubConfigSpace& s) { s.ext()->DevPower = PowerDeviceD3; }},
    };
    for (const Case& c : cases) {
        StubConfigSpace s;
        chain(s);
        c.spoil(s);
        EXPECT_EQ(tav_pci_find_capability(s.chip(), CAP_PCIE), TAV_PCI_CAP_UNKNOWN) << c.name;
    }
    EXPECT_EQ(tav_pci_find_capability(nullptr, CAP_PCIE), TAV_PCI_CAP_UNKNOWN);
}

// A bus interface that answers short: every access fails, and the firmware-settings read
// says so instead of passing a zero off as the value.
TEST(PciConfigAccess, ShortAnswersAreFailures)
{
    StubConfigSpace s;
    s.bytes()[0x44] = 0x5A;
    s.cut_answers_to(1);
    UCHAR byte = 0;
    USHORT word = 0xFFFF;
    ULONG dword = 0xFFFFFFFF;
    EXPECT_EQ(cr_read_config_byte(s.chip(), 0x44, &byte), 0);
    EXPECT_EQ(byte, 0x5A);
    EXPECT_EQ(cr_read_config_word(s.chip(), 0x44, &word), -1);
    EXPECT_EQ(cr_write_config_word(s.chip(), 0x44, 0x1234), -1);
    EXPECT_EQ(tav_cr_rd_cfg32(s.ext(), 0x44, &dword), 1);
    EXPECT_EQ(dword, 0u);
    s.cut_answers_to(0);
    EXPECT_EQ(cr_write_config_byte(s.chip(), 0x44, 0x12), -1);
}

// Offsets that, with the width, reach past the function's 4 KiB are refused untouched.
TEST(PciConfigAccess, AccessesStayInsideTheFunctionsSpace)
{
    StubConfigSpace s;
    s.bytes()[0xFC] = 0x11;
    ULONG dword = 0;
    USHORT word = 0;
    UCHAR byte = 0;
    EXPECT_EQ(tav_cr_rd_cfg32(s.ext(), 0xFC, &dword), 0);
    EXPECT_EQ(dword, 0x11u);
    EXPECT_EQ(cr_read_config_word(s.chip(), 0xFFF, &word), -1);
    EXPECT_EQ(cr_read_config_byte(s.chip(), 0x1000, &byte), -1);
    EXPECT_EQ(tav_cr_rd_cfg32(s.ext(), 0xFFFFFFFE, &dword), 1);
    EXPECT_EQ(cr_write_config_byte(s.chip(), 0x1000, 0), -1);
    EXPECT_EQ(tav_cr_rd_cfg32(s.ext(), 0xFFE, &dword), 1);
    EXPECT_EQ(cr_read_config_byte(nullptr, 0, &byte), -1);
}

// On the machine: the window serves the reader's accesses only when the parameters route
// them there and the window decodes the reader's bus (its base is where bus 0 would be);
// otherwise the bus interface does. Both reach the same registers.
struct PathCase {
    const char* name;
    UCHAR ecam_start_bus;
    ULONG rwcfg_mm_mode, mm_mode_enable;
    bool window;
};

hwsim::MachineConfig machine_with_window_from(UCHAR start_bus)
{
    hwsim::MachineConfig config;
    config.ecam = {0xE0000000, 0, start_bus, 0xFF};
    return config;
}

class PciConfigPath : public frame_test::ReaderFixture, public ::testing::WithParamInterface<PathCase> {
protected:
    PciConfigPath() : ReaderFixture(machine_with_window_from(GetParam().ecam_start_bus)) {}
};

INSTANTIATE_TEST_SUITE_P(Paths, PciConfigPath,
                         ::testing::Values(PathCase{"window", 0, 1, 1, true},
                                           PathCase{"window_from_the_readers_bus", 1, 1, 1, true},
                                           PathCase{"not_asked_for", 0, 0, 1, false},
                                           PathCase{"no_window", 0, 1, 0, false},
                                           PathCase{"bus_below_the_window", 2, 1, 1, false}),
                         [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

TEST_P(PciConfigPath, ReadsAndWritesTheReadersRegisters)
{
    const hwsim::kc::ChipId chip = hwsim::kc::ChipId::kc31;
    plug(&chip);
    with_driver([&] {
        set_parameters(frame_test::dword_line("RWCfgMMMode", GetParam().rwcfg_mm_mode) +
                       frame_test::dword_line("mmModeEnable", GetParam().mm_mode_enable));
        ASSERT_EQ(start_reader(), STATUS_SUCCESS);
        cr* c = ext()->cr;
        dbg |= TAV_DBG_MEMLOG;
        dbgmem = TAV_DBG_INFO;
        const size_t before = memlog_text().size();

        USHORT vendor = 0, device = 0;
        EXPECT_EQ(cr_read_config_word(c, 0, &vendor), 0);
        EXPECT_EQ(cr_read_config_word(c, 2, &device), 0);
        EXPECT_EQ(vendor, ids::KC_VENDOR_ID);
        EXPECT_EQ(device, device_id);
        EXPECT_EQ(cr_write_config_byte(c, 0x3C, 0x5B), 0); // interrupt line
        EXPECT_EQ(machine.config_read(1, 0, 0, 0x3C, 1), 0x5Bu);
        USHORT command = 0;
        EXPECT_EQ(cr_read_config_word(c, 0x04, &command), 0);
        EXPECT_EQ(command, machine.config_read(1, 0, 0, 0x04, 2));
        ULONG firmware = 0;
        EXPECT_EQ(tav_cr_rd_cfg32(ext(), 0, &firmware), 0);
        EXPECT_EQ(firmware, ULONG(device_id) << 16 | ids::KC_VENDOR_ID);

        const std::string trace = memlog_text().substr(before);
        size_t windowed = 0;
        for (size_t at = trace.find("Read configure through MMIO"); at != std::string::npos;
             at = trace.find("Read configure through MMIO", at + 1))
            ++windowed;
        if (GetParam().window)
            EXPECT_GE(windowed, 4u) << trace;
        else
            EXPECT_EQ(windowed, 0u) << trace;
    });
}

class PciConfigMachine : public frame_test::ReaderFixture {};

// The capability search on the machine finds the reader's capabilities where the chip
// has them (PM at 0x40, MSI at 0x50), and 0 for one it lacks.
TEST_F(PciConfigMachine, CapabilitySearchFindsTheChipsCapabilities)
{
    const hwsim::kc::ChipId chip = hwsim::kc::ChipId::kc31;
    plug(&chip);
    with_driver([&] {
        ASSERT_EQ(start_reader(), STATUS_SUCCESS);
        EXPECT_EQ(tav_pci_find_capability(ext()->cr, CAP_PM), 0x40u);
        EXPECT_EQ(tav_pci_find_capability(ext()->cr, CAP_MSI), 0x50u);
        EXPECT_EQ(tav_pci_find_capability(ext()->cr, CAP_MISSING), 0u);
    });
}

} // namespace
