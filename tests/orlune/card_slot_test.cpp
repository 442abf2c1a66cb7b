// The slot routines and the chip set-up of the start on the pq chip model:
// the card clock table, the engine reset that never finishes, the reader that
// has gone, a card present at start (selected, clocked, powered, reset, and
// dark again after the stop), the chip function options from the firmware's
// chip-setting byte, the PLL and pull set-up of the first pq50 step, the
// interface control, and D3cold support.
#include <memory>

#include <hwsim/cards/profile.h>
#include <hwsim/cards/sd_card.h>
#include <hwsim/pq/clock.h>
#include <orlune/chip/card_slot.h>
#include <orlune/pnp/pnp_pdo.h>
#include <orlune/sd/sd_host.h>

#include "pq_reader_fixture.h"

namespace {

using ntsim::pnp::DeviceState;
namespace reg = hwsim::pq::reg;

class CardSlot : public pq_test::PqReaderTest {
protected:
    uint8_t reg8(uint32_t at) { return static_cast<uint8_t>(reader->reg32(at)); }
};

// The pq50 rows: the PLL at 400 MHz below 208 MHz and at 416 MHz from there;
// pq50 belongs to the pq20 family, so with the doubled clock mode on (the
// default) every clock from 60 MHz carries bit 1, 208 MHz too. The clock the
// chip then makes is the one asked for: 100 MHz after 208 comes from the PLL
// set back to 400 MHz.
TEST_F(CardSlot, ClockTableSetsSourceDividerDelayAndPll)
{
    const struct {
        ULONG mhz;
        USHORT select;
        UCHAR short_delay;
        USHORT pll_init; // 0x1A6 afterwards
    } cases[] = {{50, 0x0011, 0, 0x5E35}, {208, 0x01B3, 1, 0x1FBE}, {100, 0x0333, 0, 0x5E35}, {1, 0xC701, 0, 0x5E35}};
    plug(hwsim::pq::kPq50Mp);
    run([&] {
        ASSERT_EQ(load_and_start(), DeviceState::Started);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.mhz);
            card_set_clock(pdx(), c.mhz);
            EXPECT_EQ(reader->reg16(reg::kClockSelect), c.select);
            EXPECT_EQ(reg8(reg::kClockShortDelay), c.short_delay);
            EXPECT_EQ(reader->reg16(reg::kPllInit), c.pll_init);
            EXPECT_EQ(pdx()->ClockMhzShadow, c.mhz);
            EXPECT_EQ(reader->card_clock_hz(), c.mhz == 1 ? 240000u : c.mhz * 1000000);
        }
        card_set_clock(pdx(), 0);
        EXPECT_EQ(reg8(reg::kSdXferCtrl), 0);
        finish();
    });
}

// The pq10 and pq20 rows: the identification divider from the SD settings,
// the doubled clock on the pq20 family only. Without a PLL, 194 MHz comes
// from the fixed 400 MHz source halved, 20 MHz from 150 MHz / 7.
TEST_F(CardSlot, ClockTableOnPq10AndPq20)
{
    plug(hwsim::pq::kPq20);
    run([&] {
        ASSERT_EQ(load_and_start(), DeviceState::Started);
        const struct {
            UCHAR family;
            ULONG mhz;
            USHORT select;
            UCHAR short_delay;
            uint32_t hz;
        } cases[] = {{1, 1, 0xC701, 0, 240000},
                     {1, 100, 0x0333, 0, 100000000},
                     {0, 100, 0x0331, 0, 100000000},
                     {1, 194, 0x0133, 1, 200000000},
                     {1, 20, 0x1331, 0, 20000000}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.mhz);
            pdx()->dev_is_pq20_family = c.family; // pq10 differs from pq20 only here
            card_set_clock(pdx(), c.mhz);
            EXPECT_EQ(reader->reg16(reg::kClockSelect), c.select);
            EXPECT_EQ(reg8(reg::kClockShortDelay), c.short_delay);
            EXPECT_EQ(reader->card_clock_hz(), c.hz);
        }
        pdx()->dev_is_pq20_family = 1;
        finish();
    });
}

// The SD clock set-up drives the pads for the clock's speed class (the
// defaults: SDR25 up to 50 MHz, SDR50 up to 100 MHz, SDR104 above), then
// clocks the card.
TEST_F(CardSlot, SdClockSetsThePadDrivesOfItsSpeedClass)
{
    const struct {
        ULONG khz;
        std::array<uint8_t, 3> pads;
        uint32_t hz;
    } cases[] = {{208000, {0x44, 0x44, 0x00}, 208000000},
                 {50000, {0x00, 0x00, 0x00}, 50000000},
                 {100000, {0x41, 0x44, 0x00}, 100000000},
                 {100001, {0x44, 0x44, 0x00}, 100000000},
                 {25000, {0x00, 0x00, 0x00}, 25000000}};
    plug(hwsim::pq::kPq50C8);
    run([&] {
        ASSERT_EQ(load_and_start(), DeviceState::Started);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.khz);
            sd_set_clock(pdx()->sd, c.khz);
            EXPECT_EQ(reader->pad_drives(), c.pads);
            EXPECT_EQ(reader->card_clock_hz(), c.hz);
        }
        finish();
    });
}

// The Memory Stick clocks (serial 20 MHz, 4-bit 40, 8-bit 60) reach the card at no more
// than was asked: a stick's bus takes nothing above its limit.
TEST_F(CardSlot, MemoryStickClocksStayAtOrBelowTheRequest)
{
    plug(hwsim::pq::kPq20);
    run([&] {
        ASSERT_EQ(load_and_start(), DeviceState::Started);
        for (const ULONG mhz : {20u, 40u, 60u}) {
            card_set_clock(pdx(), mhz);
            EXPECT_LE(reader->card_clock_hz(), mhz * 1'000'000) << mhz;
            EXPECT_GE(reader->card_clock_hz(), mhz * 1'000'000 * 9 / 10) << mhz;
        }
        finish();
    });
}

TEST_F(CardSlot, StuckResetTimesOutAfter200msAndStillRestoresTheTransferRegisters)
{
    plug(hwsim::pq::kPq20);
    run([&] {
        ASSERT_EQ(load_and_start({{u"uExtPq20DisableADma", 1}, {u"uExtPq20DisablePageCnt", 1}}), DeviceState::Started);
        reader->set_reset_stuck(true);
        reader->set_reg32(reg::kPageCount, 0);
        const ULONGLONG before = KeQueryInterruptTime();
        EXPECT_EQ(card_reset_ctrl(pdx(), 0x01), 1u);
        const ULONGLONG elapsed_ms = (KeQueryInterruptTime() - before) / 10000;
        EXPECT_GE(elapsed_ms, 200u);
        EXPECT_LT(elapsed_ms, 210u);
        EXPECT_EQ(reg8(reg::kPageCount), 1);
        reader->set_reset_stuck(false);
        EXPECT_EQ(card_reset_ctrl(pdx(), 0x01), 0u);
        finish();
    });
}

TEST_F(CardSlot, ReaderThatHasGoneIsMarked)
{
    plug(hwsim::pq::kPq20);
    run([&] {
        ASSERT_EQ(load_and_start(), DeviceState::Started);
        EXPECT_EQ(card_err_check_device_status(pdx()), 0u);
        machine.remove(1, 0, 0);
        EXPECT_EQ(card_err_check_device_status(pdx()), 1u);
        EXPECT_EQ(pdx()->IsRemove, 2);
        EXPECT_EQ(pdx()->DeviceGoneCount, 1);
        finish();
    });
}

// A card present at start is initialised during the start: the disk's
// medium is ready when the children appear; the stop leaves the slot dark.
TEST_F(CardSlot, CardPresentAtStartIsInitialisedThenDarkAfterStop)
{
    hwsim::cards::CardProfile profile;
    ASSERT_TRUE(hwsim::cards::builtin_profile("sdhc", &profile));
    auto card = std::make_unique<hwsim::cards::SdCard>(machine.scheduler(), profile);
    plug(hwsim::pq::kPq20);
    reader->insert_sd(card.get());
    run([&] {
        ASSERT_EQ(load_and_start({{u"uExtRtMode", 0}}), DeviceState::Started);
        EXPECT_EQ(pdx()->sd->card_inserted, 1);
        EXPECT_EQ(pdx()->sd->led_state, LED_CARD_IO);
        EXPECT_EQ(pdx()->media_card.card_type, CARD_TYPE_SDHC);
        EXPECT_EQ(pdx()->media_card.flags & MEDIA_CARD_PRESENT, MEDIA_CARD_PRESENT);
        EXPECT_EQ(uint64_t(pdx()->media_card.capacity) * 512, profile.capacity());
        EXPECT_EQ(card->state(), hwsim::cards::CardState::Tran);
        EXPECT_EQ(reg8(reg::kCardSelect), 0x01);
        EXPECT_EQ(reg8(reg::kSlotPower1) & 0x01, 0x01);
        EXPECT_EQ(reg8(reg::kSlotPower2) & 0x01, 0x01);
        EXPECT_TRUE(reader->sd_slot_powered());
        ASSERT_EQ(ntsim::pnp::stop(pdo()), STATUS_SUCCESS);
        EXPECT_FALSE(reader->sd_slot_powered());
        EXPECT_EQ(reg8(reg::kSlotPower1), 0);
        EXPECT_EQ(reg8(reg::kSdXferCtrl), 0);
        finish();
    });
}

// The firmware's chip-setting byte (configuration 0xEB) on a pq50 mp step:
// runtime D3 allowed by bit 7, its bits 3 to 6 in the function options, a
// setting override with bit 7 taking one back; power-down control 0x04.
TEST_F(CardSlot, FunctionOptionsFollowTheFirmwareByteAndOverrides)
{
    plug(hwsim::pq::kPq50B8);
    reader->set_bios_setting(0xF8);
    run([&] {
        ASSERT_EQ(load_and_start(), DeviceState::Started);
        EXPECT_EQ(pdx()->bBiosChipSetting, 0xF8);
        EXPECT_EQ(pdx()->ext.uExtRtd3Enable, 1u);
        // Polling finds cards by default: PME autowake off, no wait-wake.
        EXPECT_EQ(pdx()->ext.uExtRtd3WwEnable, 0u);
        EXPECT_EQ(reg8(reg::kFunctionOptions), 0xF7); // firmware bits, autowake off, PME and retrain on
        EXPECT_EQ(reg8(reg::kPowerDown), 0x14);
        finish();

        ASSERT_EQ(load_and_start({{u"uExtChipFunOpt_Aux18vEn", 0x80},
                                  {u"uExtRtd3NewDevUseNewPolling", 0},
                                  {u"uExtRtd3NewDevUseOldPolling", 0}}),
                  DeviceState::Started);
        EXPECT_EQ(reg8(reg::kFunctionOptions), 0xE5); // 1.8 V aux taken back, PME wakes
        EXPECT_EQ(reg8(reg::kPowerDown), 0x04);
        EXPECT_EQ(pdx()->ext.uExtRtd3WwEnable, 1u);
        finish();
    });
}

// The first pq50 step: no firmware byte, no function options, runtime D3 off;
// the PLL's spread spectrum, the pulls and power-down bit 2 set up.
TEST_F(CardSlot, FirstPq50StepSetsUpPllAndPulls)
{
    plug(hwsim::pq::kPq50Shuttle);
    reader->set_bios_setting(0xF8);
    run([&] {
        ASSERT_EQ(load_and_start({{u"uExtCardDetectPullDown", 1}}), DeviceState::Started);
        EXPECT_EQ(pdx()->bBiosChipSetting, 0);
        EXPECT_EQ(pdx()->ext.uExtRtd3Enable, 0u);
        EXPECT_EQ(reg8(reg::kPllUpdnCtrl), 3);
        EXPECT_EQ(reader->reg16(reg::kPllStep), 0x7DE4);
        EXPECT_EQ(hwsim::pq::pll_hz(reader->profile(), reader->regs()), 400000000u) << "spread, locked at 400 MHz";
        EXPECT_EQ(reg8(reg::kPulls), 0x80);
        EXPECT_EQ(reg8(reg::kPowerDown) & 0x04, 0x04);
        finish();
    });
}

// Interface control: clock-request bits from the settings on pq20, forced off on pq10.
TEST_F(CardSlot, InterfaceControlByChip)
{
    plug(hwsim::pq::kPq10);
    run([&] {
        ASSERT_EQ(load_and_start({{u"uExtEnInterruptDelay", 1}}), DeviceState::Started);
        EXPECT_EQ(pdx()->InterfaceCtrlShadow, 0x40);
        EXPECT_EQ(reg8(reg::kPowerDown), 0);
        finish();
    });
}

// D3cold support is asked of the bus driver on a pq50 whose firmware allows
// runtime D3; a late step with the D3cold capability bit may then use it.
TEST_F(CardSlot, D3coldSupportOnALateStep)
{
    plug(hwsim::pq::kPq50C8);
    reader->set_bios_setting(0x80);
    run([&] {
        ASSERT_EQ(load_and_start({{u"uExtRtd3D3ColdSupport", 1}}), DeviceState::Started);
        EXPECT_NE(pdx()->D3ColdInterface.SetD3ColdSupport, nullptr);
        EXPECT_EQ(pdx()->bD3ColdEnable, 1);
        finish();
    });
}

} // namespace
