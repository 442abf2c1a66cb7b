// kc51's DMA engine halts on a failed transfer until 0xFEBF resets it: bit 7 the data
// path of every mode, bit 6 as well after a failed ADMA3 chain. Halted, the engine takes a
// start and fails it at once, moving nothing. Chips without the reset register (kc32)
// never halt.
#include "kc_fixture.h"

namespace kctest {
namespace {

constexpr uint16_t ENGINE_RESET = 0xFEBF;
constexpr uint32_t SINGLE_TO_CARD = 0x80000200, ADMA3_CHAIN = 0x8C000000;

struct HaltCase {
    const char* name;
    ChipId chip;
    uint32_t failed; // the data control of the transfer that fails
    int reset;       // the value written to 0xFEBF after it (-1: nothing; 0x100: main power lost)
    bool moves;      // the next single-buffer read moves its bytes
};

void PrintTo(const HaltCase& c, std::ostream* os) { *os << c.name; }

class Kc51DmaHalt : public KcTest, public ::testing::WithParamInterface<HaltCase> {
protected:
    Kc51DmaHalt() : KcTest(GetParam().chip) {}
};

TEST_P(Kc51DmaHalt, ResetBitsLetTheNextTransferMove)
{
    const HaltCase c = GetParam();
    power_chip_slot();
    chip.set_dma_fault();
    chip.host_write(host::kDataAddr, 4, 0x10200000);
    chip.host_write(host::kDataCtrl, 4, c.failed);
    sched.run_all();
    ASSERT_EQ(bipr() & irq::kDataError, irq::kDataError);
    chip.host_write(host::kBipr, 4, 0xFFFFFFFF);
    if (c.reset == 0x100) {
        chip.d3cold();
        power_chip_slot();
    } else if (c.reset >= 0) {
        port_write(ENGINE_RESET, 0xC0, uint8_t(c.reset));
    }

    for (unsigned i = 0; i < 512; i++)
        card.store[3 * 512 + i] = uint8_t(i * 7 + 1);
    std::vector<uint32_t> w = {wr(0xFE21, 0x80, 0x80), wr(0xFE2B, 0xFF, 0), wr(0xFE2A, 0xFF, 0),
                               wr(0xFE29, 0xFF, 2), wr(0xFE28, 0xFF, 0), wr(0xFE2C, 0x33, 0x23),
                               wr(0xFD5B, 0x01, 0x00)};
    for (uint32_t x : sd_cmd_words(17, 3, 0x21, 0x8E, 512, 1))
        w.push_back(x);
    send(w);
    const PhysAddr buf = 0x10100000;
    std::fill(at(buf, 512), at(buf, 512) + 512, uint8_t(0));
    chip.host_write(host::kDataAddr, 4, buf);
    chip.host_write(host::kDataCtrl, 4, 0xA0000000u | 512);
    sched.run_all();
    EXPECT_EQ((bipr() & irq::kDataError) == 0, c.moves) << c.name;
    EXPECT_EQ(std::equal(at(buf, 512), at(buf, 512) + 512, card.store.begin() + 3 * 512), c.moves) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Kc51DmaHalt,
    ::testing::Values(HaltCase{"NotReset", ChipId::kc51, SINGLE_TO_CARD, -1, false},
                      HaltCase{"DataPathReset", ChipId::kc51, SINGLE_TO_CARD, 0x80, true},
                      HaltCase{"ChainBitAlone", ChipId::kc51, SINGLE_TO_CARD, 0x40, false},
                      HaltCase{"ChainFailedDataPathReset", ChipId::kc51, ADMA3_CHAIN, 0x80, false},
                      HaltCase{"ChainFailedBothReset", ChipId::kc51, ADMA3_CHAIN, 0xC0, true},
                      HaltCase{"MainPowerLost", ChipId::kc51, SINGLE_TO_CARD, 0x100, true},
                      HaltCase{"Kc32NeverHalts", ChipId::kc32, SINGLE_TO_CARD, -1, true}),
    [](const ::testing::TestParamInfo<HaltCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kctest
