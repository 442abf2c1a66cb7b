// The autoload space applied when the link comes up after D3cold: subsystem
// identifiers, configuration entries (byte lanes of a dword) and register
// entries (value under mask), as the chip code writes them.
#include "kc_fixture.h"

namespace kctest {
namespace {

class KcAutoload : public KcTest {
protected:
    void put(uint16_t reg, std::initializer_list<uint8_t> bytes)
    {
        for (uint8_t b : bytes)
            port_write(reg++, 0xFF, b);
    }
    void cycle()
    {
        chip.d3cold();
        chip.link_up();
    }
};

TEST_F(KcAutoload, EntriesApplyAtLinkUp)
{
    cfg.write32(0, 0x2C, 0, 0xF);
    put(0xFF00, {0x85, 0x12, 0x34, 0x00, 0x7A, 0x1F, 0x00, 0x31});
    put(0xFF08, {0x10, 0x13, 0x57, 0xFE}); // register 0xFE57 = 0x10 under mask 0x13
    put(0xFF0C, {0x80, 0xC8, 0x05, 0x82}); // configuration byte 0x817 = 0x80 (address bits in byte 1)
    put(0xFF10, {0x5A, 0x02, 0xC9, 0x81}); // configuration byte 0x725 = 0x5A
    put(0xFF14, {0xAA, 0xFF, 0x52, 0x3D}); // kind 00: skipped
    put(0xFF18, {0x06, 0x0F, 0x52, 0xFD}); // register 0xFD52 = 0x06
    port_write(0xFE57, 0xFF, 0xEC);
    cycle();
    EXPECT_EQ(cfg.read32(0, 0x2C), 0x31001F7Au);
    EXPECT_EQ(port_read(0xFE57), 0x10) << "main register reset to 0, then the entry's masked write";
    EXPECT_EQ(cfg.read32(0, 0x814), (chip.profile().straps_814 & 0x00FFFFFF) | 0x80000000);
    EXPECT_EQ(cfg.read32(0, 0x724), (chip.profile().straps_724 & 0xFFFF00FF) | 0x5A00);
    EXPECT_EQ(port_read(0xFD52), 0x06);
    EXPECT_EQ(port_read(0xFF00), 0x85) << "the space itself is aux-retained";
    size_t autoloads = 0;
    for (const JournalEntry& e : chip.journal().entries())
        autoloads += e.access == Access::autoload_cfg || e.access == Access::autoload_reg;
    EXPECT_EQ(autoloads, 5u) << "identifiers, two configuration and two register entries";
}

TEST_F(KcAutoload, InvalidHeaderOrPowerLossLoadsNothing)
{
    const uint32_t ids = 0x00AA00BB;
    cfg.write32(0, 0x2C, ids, 0xF);
    put(0xFF00, {0x01, 0, 0, 0, 0x11, 0x22, 0x33, 0x44});
    put(0xFF08, {0x06, 0x0F, 0x52, 0xFD});
    cycle();
    EXPECT_EQ(cfg.read32(0, 0x2C), ids) << "header bit 7 clear";
    EXPECT_EQ(port_read(0xFD52), 0x00);
    port_write(0xFF00, 0xFF, 0x81);
    chip.power_loss();
    chip.link_up();
    EXPECT_EQ(cfg.read32(0, 0x2C), ids) << "the space went with the aux power";
}

// The count may claim more than the aux domain holds: the chip stops at its end.
TEST_F(KcAutoload, EntriesStopAtTheEndOfTheAuxDomain)
{
    put(0xFF00, {0xFF});
    for (uint16_t r = 0xFF08; r < 0xFF80; r += 4)
        put(r, {0x01, 0x01, 0x60, 0xFD}); // register 0xFD60 bit 0
    port_write(0xFF80, 0xFF, 0x02);       // main domain: reset to 0 before the link comes up
    cycle();
    EXPECT_EQ(port_read(0xFD60), 0x01);
    size_t regs = 0;
    for (const JournalEntry& e : chip.journal().entries())
        regs += e.access == Access::autoload_reg;
    EXPECT_EQ(regs, 30u);
}

} // namespace
} // namespace kctest
