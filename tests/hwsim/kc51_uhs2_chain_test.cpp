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
    port_write(0xE031, 0xFF, 0x00); // N_FCU 256: transfer-size code 0xA0
    for (const auto& c : cases) {
        Adma3UhsDesc d = read_desc(8);
        c.spoil(d);
        EXPECT_EQ(run_item(c.type, c.with_desc ? &d : nullptr, c.entry_bytes), irq::kDataError) << c.name;
        EXPECT_EQ(port_read(0xEC2B), 0x00) << c.name << ": no packet started";
    }
}

// Every field of the 32-byte item is held against its type and the host's settings: the
// block length (bytes 4-7) of the host's image, a DCMD header, the control byte (0xC2
// length, 0x02 stream), TMODE's length bit, the stream length and flag (bytes 20-23, 29),
// the byte count (the blocks' bytes, or bit 31 open), and the transfer-size code of the
// host's N_FCU in byte 31. The item as the driver builds it goes out.
TEST_F(Kc51Uhs2Chain, ItemFieldsAgreeWithTypeAndHost)
{
    port_write(0xE031, 0xFF, 0x00); // N_FCU 256: transfer-size code 0xA0
    // A pre-read as the driver builds it.
    auto stream_desc = [this] {
        Adma3UhsDesc d = read_desc(0);
        d.control = 0x02;
        d.tmode = 0x00;
        d.stream_len[2] = 0x40;
        d.byte_count[3] = 0x80;
        d.stream = 0x02;
        return d;
    };
    struct {
        const char* name;
        uint8_t type;
        bool stream;
        void (*spoil)(Adma3UhsDesc&);
        bool goes_out;
    } cases[] = {
        {"normal read as built", kAdma3UhsNormal, false, [](Adma3UhsDesc&) {}, true},
        {"pre-read as built", kAdma3UhsStream, true, [](Adma3UhsDesc&) {}, true},
        {"reserved bytes 0-3", kAdma3UhsNormal, false, [](Adma3UhsDesc& d) { d.reserved0[0] = 1; }, false},
        {"block length 1024", kAdma3UhsNormal, false, [](Adma3UhsDesc& d) { d.block_len[1] = 0x40; }, false},
        {"native header", kAdma3UhsNormal, false, [](Adma3UhsDesc& d) { d.header[0] = 0x91; }, false},
        {"CCMD header", kAdma3UhsNormal, false, [](Adma3UhsDesc& d) { d.header[0] = 0x01; }, false},
        {"stream control byte on a length item", kAdma3UhsNormal, false, [](Adma3UhsDesc& d) { d.control = 0x02; },
         false},
        {"length control byte on a stream item", kAdma3UhsStream, true, [](Adma3UhsDesc& d) { d.control = 0xC2; },
         false},
        {"type 27 without TMODE's length bit", kAdma3UhsNormal, false, [](Adma3UhsDesc& d) { d.tmode = 0x00; },
         false},
        {"type 19 with TMODE's length bit", kAdma3UhsStream, true, [](Adma3UhsDesc& d) { d.tmode = 0x20; }, false},
        {"stream flag on a length item", kAdma3UhsNormal, false, [](Adma3UhsDesc& d) { d.stream = 0x02; }, false},
        {"stream item without its flag", kAdma3UhsStream, true, [](Adma3UhsDesc& d) { d.stream = 0; }, false},
        {"stream item without a stream length", kAdma3UhsStream, true,
         [](Adma3UhsDesc& d) { d.stream_len[2] = 0; }, false},
        {"stream item with a closed byte count", kAdma3UhsStream, true,
         [](Adma3UhsDesc& d) { d.byte_count[3] = 0; }, false},
        {"byte count not the blocks' bytes", kAdma3UhsNormal, false,
         [](Adma3UhsDesc& d) { d.block_count[0] = 4; }, false},
        {"transfer-size code of N_FCU 64", kAdma3UhsNormal, false, [](Adma3UhsDesc& d) { d.dma_cfg = 0x83; },
         false},
    };
    for (const auto& c : cases) {
        Adma3UhsDesc d = c.stream ? stream_desc() : read_desc(8);
        c.spoil(d);
        port_write(0xEC2C, 0x80, 0x80); // the transaction engine reset between items
        port_write(0xFEBF, 0xC0, 0xC0); // and the DMA engine, halted by an item that failed
        const uint32_t outcome = run_item(c.type, &d, 4096);
        if (c.goes_out) {
            EXPECT_NE(port_read(0xEC2B), 0x00) << c.name << ": its packet started";
        } else {
            EXPECT_EQ(outcome, irq::kDataError) << c.name;
            EXPECT_EQ(port_read(0xEC2B), 0x00) << c.name << ": no packet started";
        }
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
    port_write(0xFE3D, 0xFF, 0x00); // digital bank 0x44 bit 14: the range select of the base patch
    port_write(0xFE3E, 0xFF, 0x40);
    port_write(0xFE3F, 0xFF, 0x44);
    port_write(0xFE3C, 0xFF, 0xC3);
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
