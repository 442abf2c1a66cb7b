#include "hwsim/kc/kc_function.h"
#include "ids/kc_chips.h"
#include "kc_fixture.h"

namespace kctest {
namespace {

// The chip's configuration window reaches the PCI function's own configuration
// space: identity and straps read through the window match the header.
TEST(KcFunction, WindowSeesFunctionConfigSpace)
{
    ManualScheduler sched;
    FlatMemory mem;
    KcFunction fn(ChipId::kc41, sched, mem);
    Chip& chip = fn.chip();
    auto port = [&](uint32_t cmd) {
        chip.host_write(host::kPort, 4, cmd);
        return uint8_t(chip.host_read(host::kPort));
    };
    auto cfg32 = [&](uint16_t a) {
        port(0xC0000000u | 0x3E35u << 16 | 0xFF00 | uint8_t(a));
        port(0xC0000000u | 0x3E36u << 16 | 0xFF00 | uint8_t(a >> 8));
        port(0xC0000000u | 0x3E3Bu << 16 | 0xFF00 | 0x80);
        uint32_t v = 0;
        for (unsigned i = 0; i < 4; i++)
            v |= uint32_t(port(0x80000000u | uint32_t(0x3E37 + i) << 16)) << (8 * i);
        return v;
    };
    EXPECT_EQ(cfg32(0), uint32_t(ids::KC41_DEVICE_ID) << 16 | ids::KC_VENDOR_ID);
    EXPECT_EQ(cfg32(0x724), profile(ChipId::kc41).straps_724);
    EXPECT_EQ(cfg32(0x70) & 0xFF, 0x10u) << "PCI Express capability at 0x70";
}

} // namespace
} // namespace kctest
