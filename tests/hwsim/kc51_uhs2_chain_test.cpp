// kc51's UHS-II block at register level: ADMA3 chain items the chip refuses before any
// packet goes out, its DMA configuration register holding the UHS-II transfer-size code
// (bit 7 stops nothing), and the PHY's calibration-done bit following the link clock.
#include "hwsim/cards/sd_card.h"
#include "kc_fixture.h"

namespace kctest {
namespace {

constexpr uint32_t kStartAdma3 = 0x8C000000;

class Kc51Uhs2Chain : public KcTest {
protected:
    Kc51Uhs2Chain() : KcTest(ChipId::kc51) {}

    const PhysAddr area = cmdbuf + kDescAreaOffset;
    const PhysAddr data = 0x20000000;

    // A normal read of `blocks` blocks as the driver builds it; the test then spoils it.
    Adma3UhsDesc read_desc(uint16_t blocks)
    {
        Adma3UhsDesc d{};
        d.block_len[1] = 0x20;
        d.block_count[0] = uint8_t(blocks);
        d.block_count[1] = uint8_t(blocks >> 8);
        d.header[0] = 0x11;
        d.control = 0xC2;
        d.tmode = 0x20;
        d.command = 18;
        const uint32_t bytes = blocks * 512u;
        for (unsigned i = 0; i < 4; i++)
            d.byte_count[i] = uint8_t(bytes >> (8 * i));
        d.valid = 0x80;
        d.dma_cfg = 0xA3;
        return d;
    }
    // One item of `type` at the head of the chain: the descriptor (none for 0x33) and one
    // entry of `bytes`; the chain's outcome in BIPR.
    uint32_t run_item(uint8_t type, const Adma3UhsDesc* d, uint32_t bytes)
    {
        const PhysAddr item = area + kAdma3CmdOffset;
        put32(area, type);
        put32(area + 4, uint32_t(item));
        PhysAddr entries = item;
        if (d != nullptr) {
            std::copy(reinterpret_cast<const uint8_t*>(d), reinterpret_cast<const uint8_t*>(d) + sizeof *d,
                      at(item, sizeof *d));
            entries += sizeof *d;
        }
        put32(entries, bytes << 16 | 0x23);
        put32(entries + 4, uint32_t(data));
        chip.host_write(host::kBipr, 4, 0xFFFFFFFF);
        chip.host_write(host::kDataAddr, 4, area);
        chip.host_write(host::kDataCtrl, 4, kStartAdma3);
        sched.run_all();
        return bipr() & (irq::kDone | irq::kDataError);
    }
    uint16_t phy_read(uint8_t address, uint8_t cmd)
    {
        port_write(0xFE3F, 0xFF, address);
        port_write(0xFE3C, 0xFF, cmd);
        return uint16_t(port_read(0xFE3D) | port_read(0xFE3E) << 8);
    }
};

TEST_F(Kc51Uhs2Chain, MalformedItemsFailBeforeAPacket)
{
    struct {
        const char* name;
        uint8_t type;
        bool with_desc;
        void (*spoil)(Adma3UhsDesc&);
        uint32_t entry_bytes;
    } cases[] = {
        {"no valid bit", kAdma3UhsNormal, true, [](Adma3UhsDesc& d) { d.valid = 0; }, 4096},
        {"direction disagrees", kAdma3UhsNormal, true, [](Adma3UhsDesc& d) { d.arg0 = 0x80; }, 4096},
        {"entries short of the byte count", kAdma3UhsNormal, true, [](Adma3UhsDesc&) {}, 1024},
        {"stream data with no stream open", kAdma3UhsStreamData, false, [](Adma3UhsDesc&) {}, 4096},
    };
    for (const auto& c : cases) {
        Adma3UhsDesc d = read_desc(8);
        c.spoil(d);
        EXPECT_EQ(run_item(c.type, c.with_desc ? &d : nullptr, c.entry_bytes), irq::kDataError) << c.name;
        EXPECT_EQ(port_read(0xEC2B), 0x00) << c.name << ": no packet started";
    }
}

// kc51's DMA set-up writes the transfer-size code into 0xFE2C bits 7:4 (0xA0 for N_FCU
// 256); the register keeps it, and a DMA in progress goes on.
TEST_F(Kc51Uhs2Chain, DmaConfigurationHoldsTheTransferSizeCode)
{
    chip.host_write(host::kDataAddr, 4, uint32_t(data));
    chip.host_write(host::kDataCtrl, 4, 0xA0000200); // single buffer from the card
    sched.advance_by(10000);
    ASSERT_TRUE(chip.dma().running());
    port_write(0xFE2C, 0xF3, 0xA3);
    EXPECT_EQ(port_read(0xFE2C), 0xA3);
    EXPECT_EQ(port_read(0xFE2C), 0xA3) << "no busy bit that clears";
    EXPECT_TRUE(chip.dma().running());
}

// PHY register 0x41 of the digital bank (address byte 0x41, page 3): bit 13 reads set once
// the block started the link, the other bits are storage.
TEST_F(Kc51Uhs2Chain, CalibrationDoneFollowsTheLinkClock)
{
    port_write(0xFE3D, 0xFF, 0x03);
    port_write(0xFE3E, 0xFF, 0x00);
    port_write(0xFE3F, 0xFF, 0x41);
    port_write(0xFE3C, 0xFF, 0xC3);
    EXPECT_EQ(phy_read(0x41, 0x83), 0x0003) << "no link: not calibrated";
    cards::CardProfile p;
    ASSERT_TRUE(cards::builtin_profile("uhs2-b", &p));
    p.init_time = 0;
    cards::SdCard uhs2(sched, p);
    chip.insert_sd(&uhs2);
    for (const auto& [reg, mask, value] : {std::tuple{0xFF71, 0x08, 0x08}, {0xFF73, 0x08, 0x08}, {0xFD69, 0x14, 0x10},
                                           {0xFD5C, 0x07, 0x05}, {0xEC2C, 0xFF, 0x60}, {0xEC2C, 0xFF, 0x65}})
        port_write(uint16_t(reg), uint8_t(mask), uint8_t(value));
    sched.run_all();
    EXPECT_EQ(port_read(0xEC30) & 0xF8, 0x20) << "link active";
    EXPECT_EQ(phy_read(0x41, 0x83), 0x2003);
    port_write(0xEC2C, 0xFF, 0x60); // the block stops the link
    EXPECT_EQ(phy_read(0x41, 0x83), 0x0003);
}

} // namespace
} // namespace kctest
