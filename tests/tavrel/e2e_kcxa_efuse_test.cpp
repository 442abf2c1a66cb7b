// kc41a's and kc42a's efuse image through the driver: the start copies it (subsystem
// identifiers and entries) into the autoload space, marks it copied and powers the efuse
// off; after a runtime D3cold the chip loads the copy (the efuse's identifiers in
// configuration space, its entries applied) and the start does not read the efuse again.
// A copy made before is kept unless 0xFF2D bit 0 asks for it again.
#include "e2e_power_fixture.h"

namespace {

using hwsim::kc::Access;
using reader_test::ChipId;

// Header: identifiers present (bit 4), two entries. Then the identifiers (vendor 0x1234,
// device 0x5678) and the entries: configuration byte 0x730 = 0xA5, register 0xFC40 = 0x3C.
constexpr uint8_t IMAGE[] = {0x12, 0, 0, 0, 0x34, 0x12, 0x78, 0x56, 0xA5, 0x01, 0xCC, 0x81, 0x3C, 0xFF, 0x40, 0xFC};
constexpr uint32_t EFUSE_IDS = 0x56781234;

struct efuse_case {
    const char* name;
    ChipId chip;
    bool copied_before; // 0xFF78 bit 3 set when the driver starts
    bool recopy;        // 0xFF2D bit 0 set when the driver starts
    bool copies;
};

void PrintTo(const efuse_case& c, std::ostream* os) { *os << c.name; }

const efuse_case cases[] = {
    {"Kc41a", ChipId::kc41a, false, false, true},
    {"Kc42a", ChipId::kc42a, false, false, true},
    {"Kc41aCopiedBefore", ChipId::kc41a, true, false, false},
    {"Kc42aRecopy", ChipId::kc42a, true, true, true},
};

class E2eKcxaEfuse : public power_test::PowerReaderTest, public ::testing::WithParamInterface<efuse_case> {
protected:
    uint8_t reg(uint16_t addr)
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        return chip().reg_view(addr);
    }
    void preset(uint16_t addr, uint8_t mask, uint8_t value)
    {
        function().chip().host_write(hwsim::kc::host::kPort, 4,
                                     0xC0000000u | uint32_t(addr & 0x3FFF) << 16 | uint32_t(mask) << 8 | value);
    }
    // Efuse reads started (control register written with the read command).
    size_t efuse_reads()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        size_t n = 0;
        for (const auto& e : chip().journal().entries())
            n += e.access == Access::port_write && e.addr == 0xFC32 && (e.value & 0xC0) == 0x80;
        return n;
    }
    bool idle_until_d3()
    {
        return wait_for([&] { return ext()->DevPower == PowerDeviceD3 && ext()->DeviceState == SSResume; }, 20000);
    }
};

TEST_P(E2eKcxaEfuse, CopiesTheImageIntoTheAutoloadSpace)
{
    const efuse_case& c = GetParam();
    reader_test::ReaderSetup setup;
    setup.chip = c.chip;
    setup.parameters = "\"RTD3Enable\"=dword:00000001\n\"IdleInterval\"=dword:00000002\n";
    setup.firmware = [this, c](hwsim::Machine&) {
        for (unsigned i = 0; i < sizeof(IMAGE); i++)
            function().chip().set_efuse_byte(i, IMAGE[i]);
        if (c.copied_before)
            preset(0xFF78, 0x08, 0x08);
        if (c.recopy)
            preset(0xFF2D, 0x01, 0x01);
    };
    run_reader(setup, [&] {
        ASSERT_TRUE(wait_ready());
        EXPECT_EQ(efuse_reads() != 0, c.copies);
        EXPECT_EQ(reg(0xFF2D) & 0x01, 0) << "a re-copy asked for is done";
        EXPECT_EQ(reg(0xFF78) & 0x0B, 0x08) << "copied, efuse powered off";
        if (c.copies) {
            EXPECT_EQ(reg(0xFF00), 0x82);
            for (unsigned i = 4; i < sizeof(IMAGE); i++)
                EXPECT_EQ(reg(uint16_t(0xFF00 + i)), IMAGE[i]) << i;
        }
        const size_t reads = efuse_reads();
        ASSERT_TRUE(idle_until_d3()) << "the idle reader stayed in D0";
        EXPECT_FALSE(function().powered());
        std::vector<UCHAR> back;
        ASSERT_EQ(read(0, 8, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(efuse_reads(), reads) << "the copy survives D3cold";
        const bool loaded = machine.config_read(1, 0, 0, 0x2C, 4) == EFUSE_IDS;
        EXPECT_EQ(loaded, c.copies) << "subsystem identifiers from the efuse";
        if (c.copies) {
            EXPECT_EQ(machine.config_read(1, 0, 0, 0x730, 1), 0xA5u);
            EXPECT_EQ(reg(0xFC40), 0x3C);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Chips, E2eKcxaEfuse, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<efuse_case>& info) { return std::string(info.param.name); });

} // namespace
