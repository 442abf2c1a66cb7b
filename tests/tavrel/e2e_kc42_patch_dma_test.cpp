// kc42's DMA speed-up patch through a whole start: with SD40WriteSpeedUpEnable (on by
// default) kc42 up to IC version 3 patches KC42_HOST_CTL2 (0xF03F bit 2) and its clock
// registers, which the start then sets to their running values; later IC versions, the
// setting off, and kc42a (which has no patch) leave the chip alone.
#include "e2e_sd_fixture.h"

namespace {

using hwsim::kc::Access;
using reader_test::ChipId;

struct patch_case {
    const char* name;
    ChipId chip;
    uint8_t ic_version;
    const char* parameters;
    bool preset;  // 0xF03F bit 2 already set when the driver starts
    bool patched; // the patch's own writes ran
};

void PrintTo(const patch_case& c, std::ostream* os) { *os << c.name; }

const patch_case cases[] = {
    {"Kc42Ic0", ChipId::kc42, 0, "", false, true},
    {"Kc42Ic3", ChipId::kc42, 3, "", false, true},
    {"Kc42Ic4", ChipId::kc42, 4, "", false, false},
    {"Kc42SpeedUpOff", ChipId::kc42, 0, "\"SD40WriteSpeedUpEnable\"=dword:00000000\n", false, false},
    {"Kc42AlreadyPatched", ChipId::kc42, 0, "", true, false},
    {"Kc42a", ChipId::kc42a, 0, "", false, false},
};

class E2eKc42PatchDma : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<patch_case> {
protected:
    uint8_t reg(uint16_t addr)
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        return chip().reg_view(addr);
    }
    // Register writes of `value` to `addr` (read-back under the mask) the chip saw.
    size_t writes(uint16_t addr, uint8_t value)
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        size_t n = 0;
        for (const auto& e : chip().journal().entries())
            n += e.access == Access::port_write && e.addr == addr && (e.value & 0xFF) == value;
        return n;
    }
};

TEST_P(E2eKc42PatchDma, PatchesOnlyWhereItApplies)
{
    const patch_case& c = GetParam();
    reader_test::ReaderSetup setup;
    setup.chip = c.chip;
    setup.parameters = c.parameters;
    setup.firmware = [this, c](hwsim::Machine&) {
        function().chip().set_ic_version(c.ic_version);
        if (c.preset)
            function().chip().host_write(hwsim::kc::host::kPort, 4, 0xC0000000u | (0xF03Fu & 0x3FFF) << 16 | 0x04 << 8 | 0x04);
    };
    run_sd(setup, [&] {
        EXPECT_EQ((reg(0xF03F) & 0x04) != 0, c.patched || c.preset);
        EXPECT_EQ(writes(0xFC0F, 0xC4) != 0, c.patched) << "the patch's synthesiser value";
        const std::vector<UCHAR> data = pattern(32 * reader_test::BLOCK, 3);
        ASSERT_EQ(write(2048, data).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(card_bytes(2048, 32 * reader_test::BLOCK), data);
    });
}

INSTANTIATE_TEST_SUITE_P(Chips, E2eKc42PatchDma, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<patch_case>& info) { return std::string(info.param.name); });

} // namespace
