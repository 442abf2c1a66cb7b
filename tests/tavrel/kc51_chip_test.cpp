// kc51's module against the chip model at register level: its banked PHY coding and the
// refused unbanked PHY slots, the runtime-D3 copy of configuration bytes in the aux-powered
// scratch registers, the bounded wait for the SD engine at power-down, the power-saving
// registers, the efuse copy into the autoload space, and the UHS-II range patches and
// clock limits.
#include <cstring>

#include "core_fixture.h"
#include "tavrel/core/cr_pm.h"
#include "tavrel/core/cr_power_cycle.h"
#include "tavrel/core/cr_regs.h"
#include "tavrel/core/failure_ring.h"
#include "tavrel/host/chip_modules.h"
#include "tavrel/host/kc51_chip.h"
#include "tavrel/host/kc51_uhs2.h"

namespace {

constexpr size_t KC51 = 7; // entry of ids::KC_CHIPS

class Kc51Chip : public core_test::CoreTest {
protected:
    Kc51Chip() : CoreTest(KC51) {}

    void set_config(uint16_t offset, uint32_t value) { chip().config().write32(0, offset, value, 0xF); }
    uint8_t cfg8(uint16_t at) { return uint8_t(fn->peek_config(at, 1)); }
    // Failure-ring entries of refused unbanked PHY accesses.
    int refused_phy_entries()
    {
        int n = 0;
        for (const trace_msg_entry& e : c()->trace_ring.entry)
            if (e.valid && std::strstr(e.function, "kc51_refuse_") != nullptr)
                n++;
        return n;
    }

    // Brings the core up with kc51's own tables; `tune` adjusts the parameters first.
    void run_chip(const std::function<void()>& body, const std::function<void(Device_Parameters&)>& tune = {})
    {
        run([&] {
            prepare();
            set.ops = kc51_module.ops;
            if (tune) {
                tune(params);
                ext.Io.ExtraParasLoaded = 1;
            }
            ASSERT_EQ(tav_cr_init_comm(&ext), 0);
            body();
            finish();
        });
    }

    // Main power off and on again as the bus driver does it for D3cold: the header the
    // operating system saved (BAR 0, command) is written back once power returned.
    void d3cold_cycle()
    {
        const uint32_t bar0 = machine.config_read(1, 0, 0, 0x10, 4);
        const uint32_t command = machine.config_read(1, 0, 0, 0x04, 2);
        machine.set_main_power(1, 0, 0, false);
        tav_delay_ms(10);
        machine.set_main_power(1, 0, 0, true);
        machine.config_write(1, 0, 0, 0x10, 4, bar0);
        machine.config_write(1, 0, 0, 0x04, 2, command);
    }

    static void runtime_d3_platform(fdx& ext, Device_Parameters& p)
    {
        ext.OsLevel = 0;
        ext.D3ColdSupported = 1;
        p.rtd3_en = 1;
        p.enableAutoDelink = 1;
    }
};

struct phy_case {
    const char* name;
    USHORT bank;
    UCHAR reg;
    UCHAR ic;
    UCHAR address, read_cmd, write_cmd;
};

// Bank 0x4000 adds 0x20 to the register; the page (address bits 9:5) goes into the
// command byte, shifted by one before IC version 2.
const phy_case phy_cases[] = {
    {"DigitalIc2", KC51_PHY_BANK_D, 0x41, 2, 0x41, 0x83, 0xC3},
    {"DigitalIc0", KC51_PHY_BANK_D, 0x41, 0, 0x41, 0x86, 0x87},
    {"AnalogueIc3", KC51_PHY_BANK_A, 0x40, 3, 0x80, 0x82, 0xC2},
    {"AnalogueIc1", KC51_PHY_BANK_A, 0x40, 1, 0x80, 0x84, 0x85},
    {"DigitalHighIc3", KC51_PHY_BANK_D, 0x9F, 3, 0x5F, 0x85, 0xC5},
};

class Kc51PhyCoding : public ::testing::TestWithParam<phy_case> {};

TEST_P(Kc51PhyCoding, AddressAndCommandBytes)
{
    const phy_case& c = GetParam();
    cr core{};
    core.ic_version = c.ic;
    const kc51_phy_coding code = kc51_phy_code(&core, c.bank, c.reg);
    EXPECT_EQ(code.address, c.address);
    EXPECT_EQ(code.read_cmd, c.read_cmd);
    EXPECT_EQ(code.write_cmd, c.write_cmd);
}

INSTANTIATE_TEST_SUITE_P(Cases, Kc51PhyCoding, ::testing::ValuesIn(phy_cases),
                         [](const ::testing::TestParamInfo<phy_case>& info) { return std::string(info.param.name); });

// A banked access reaches the register the chip decodes (bank | page << 5 | register), a
// masked update keeps the other bits; the unbanked `ops` slots report failure and leave the
// caller's value alone instead of doing nothing and reporting success.
TEST_F(Kc51Chip, BankedPhyReachesItsRegisterAndUnbankedSlotsAreRefused)
{
    run_chip([&] {
        cr* cr = c();
        EXPECT_EQ(refused_phy_entries(), 0) << "the start makes no unbanked PHY access";
        ASSERT_EQ(kc51_wr_phy16(cr, KC51_PHY_BANK_D, 0x44, 0x1234), 0);
        EXPECT_EQ(chip().phy(0x4064), 0x1234);
        ASSERT_EQ(kc51_update_phy16(cr, KC51_PHY_BANK_D, 0x44, 0x00F0, 0x0050), 0);
        USHORT v = 0;
        ASSERT_EQ(kc51_rd_phy16(cr, KC51_PHY_BANK_D, 0x44, &v), 0);
        EXPECT_EQ(v, 0x1254);
        ASSERT_EQ(kc51_wr_phy16(cr, KC51_PHY_BANK_A, 0x41, 0x0001), 0);
        EXPECT_EQ(chip().phy(0x8041), 0x0001);

        v = 0xBEEF;
        EXPECT_NE(cr_rd_phy16(cr, 0x08, &v), 0);
        EXPECT_EQ(v, 0xBEEF);
        EXPECT_NE(cr_wr_phy16(cr, 0x08, 0x0100), 0);
        EXPECT_NE(cr_update_phy16(cr, 0x08, 0xFFFF, 0x03C0), 0);
        EXPECT_EQ(refused_phy_entries(), 3) << "each refusal recorded";
    });
}

// The UHS-II PHY patches and clock limits through the banked window (keys are bank | page
// << 5 | register, the digital bank's register offset by 0x20). Range B loads range A
// first; a range byte of none of the four loads nothing; an FPGA model gets only range B's
// analogue-bank write. The clock limits replace the patches' fixed values: whole words up
// to IC version 2, the low eleven bits from IC version 3.
TEST_F(Kc51Chip, RangePatchesAndClockLimitsReachThePhy)
{
    auto key = [](UCHAR reg) { return uint16_t(0x4000 | (reg + 0x20)); };
    auto phy_writes = [&] {
        size_t n = 0;
        for (const auto& e : chip().journal().entries())
            n += e.access == hwsim::kc::Access::phy_write;
        return n;
    };
    run_chip([&] {
        cr* cr = c();
        cr->ic_version = 3;
        kc51_sd40_range_phypatch(cr, KC51_RANGE_B);
        EXPECT_EQ(chip().phy(key(0x74)), 0x7777) << "range B's value over range A's 0x3333";
        EXPECT_EQ(chip().phy(key(0x75)), 0x2187) << "range A's 0x218A, low nibble 7 from range B";
        EXPECT_EQ(chip().phy(key(0x70)) & 0xE000, 0x6000) << "IC version 3";
        const size_t before = phy_writes();
        kc51_sd40_range_phypatch(cr, 0x20);
        EXPECT_EQ(phy_writes(), before);

        cr->option.sd40_rclk = 100;
        chip().set_phy(key(0x78), 0xF800);
        kc51_sd40_change_rclk(cr);
        EXPECT_EQ(chip().phy(key(0x78)), 0xF800 | 0x06FD) << "IC 3: bits 10:0";
        EXPECT_EQ(chip().phy(key(0x7B)), 0xE360);
        EXPECT_EQ(chip().phy(key(0x4E)), 0x0094);
        cr->ic_version = 2;
        kc51_sd40_change_rclk(cr);
        EXPECT_EQ(chip().phy(key(0x78)), 0x0EFD) << "earlier ICs: the whole word";
        EXPECT_EQ(chip().phy(key(0x79)), 0x3711);

        cr->asic_code = 0;
        const size_t fpga_from = phy_writes();
        kc51_sd40_range_phypatch(cr, KC51_RANGE_B);
        kc51_sd40_range_phypatch(cr, KC51_RANGE_D);
        ASSERT_EQ(phy_writes(), fpga_from + 1);
        EXPECT_EQ(chip().phy(0x8040) & 0x1F, 0x15);
    });
}

// Runtime D3 into D3cold: the first start copied the LTR, L1 substates and Device Control 2
// bytes into the aux-powered scratch registers 0xFF51-0xFF5A and set the marker; main
// power takes the configuration, and the power-up finds the marker and writes the copy back.
// After an S3 with S3_CLEAR_SETBACK_EN the marker is clear and the copy is taken afresh.
TEST_F(Kc51Chip, RuntimeD3RestoresTheConfigurationFromScratch)
{
    set_config(0x178, 0x0000000F); // L1 PM substates control 1
    set_config(0x17C, 0x00000028); // control 2
    set_config(0x16C, 0x10031003); // LTR max latencies
    set_config(0x98, 0x00000400);  // Device Control 2: LTR enable
    run_chip([&] {
        cr* cr = c();
        EXPECT_EQ(reg(KC51_REG_RTD3_MARKER) & 0x01, 0x01);
        EXPECT_EQ(cfg8(0x817) & 0x80, 0x00) << "the vendor configuration write enable closed again";
        EXPECT_EQ(reg(0xFF59), 0x0F);
        EXPECT_EQ(reg(0xFF55), 0x28);
        EXPECT_EQ(reg(0xFF51), 0x03);
        EXPECT_EQ(reg(0xFF54), 0x10);
        EXPECT_EQ(reg(0xFF5A), 0x04);

        cr_pm_mark_rtd3(cr);
        cr_pm_suspend(cr, CR_PM_STAT_S3);
        EXPECT_EQ(chip().bier(), 0u) << "interrupts off for the power-down";
        d3cold_cycle();
        ASSERT_EQ(cfg8(0x178), 0x00) << "main power took the configuration";
        ASSERT_EQ(reg(KC51_REG_RTD3_MARKER) & 0x01, 0x01) << "aux registers kept";
        ASSERT_TRUE(cr_pm_resume(cr));
        EXPECT_EQ(cfg8(0x178), 0x0F);
        EXPECT_EQ(cfg8(0x17C), 0x28);
        EXPECT_EQ(cfg8(0x16C), 0x03);
        EXPECT_EQ(cfg8(0x16F), 0x10);
        EXPECT_EQ(cfg8(0x99), 0x04);
        EXPECT_EQ(chip().bier(), cr->int_enable) << "interrupts back";
        cr_pm_end_rtd3(cr);

        cr_pm_suspend(cr, CR_PM_STAT_S3);
        EXPECT_EQ(reg(KC51_REG_RTD3_MARKER) & 0x01, 0x00) << "a system sleep clears the marker";
        d3cold_cycle();
        machine.config_write(1, 0, 0, 0x178, 1, 0x05); // the firmware's setting after S3
        ASSERT_TRUE(cr_pm_resume(cr));
        EXPECT_EQ(reg(0xFF59), 0x05) << "saved afresh";
        EXPECT_EQ(cfg8(0x178), 0x05);
    }, [&](Device_Parameters& p) {
        runtime_d3_platform(ext, p);
        // kc51's own flags (L1SS_SETBACK_EN, S3_CLEAR_SETBACK_EN among them), and
        // LTR_OBFF_SETBACK_EN and LTR_EXT_SETBACK_EN.
        p.dev_flags = 0xD42F6300 | (1u << 7) | (1u << 12);
    });
}

// The power-down waits for the SD engine's end of transfer at most 5000 reads 50 us
// apart: an engine that never reports it holds the power-down about 250 ms, not longer.
TEST_F(Kc51Chip, PowerDownWaitForTheSdEngineIsBounded)
{
    run_chip([&] {
        cr* cr = c();
        ASSERT_EQ(reg(KC51_REG_SD_TRANSFER) & 0x40, 0) << "no transfer has ended since the start";
        const ULONGLONG before = cr_now_ms();
        cr_pm_suspend(cr, CR_PM_STAT_S3);
        const ULONGLONG took = cr_now_ms() - before;
        EXPECT_GE(took, 240u);
        EXPECT_LE(took, 300u);
        EXPECT_EQ(cr->pm_level, PM_LEVEL_SAVING_MAX);
        EXPECT_EQ(reg(KC51_REG_CHIP_PWR) & 0x01, 0x01) << "the power-down went on";
        d3cold_cycle();
        ASSERT_TRUE(cr_pm_resume(cr));
    });
}

struct saving_case {
    const char* name;
    UCHAR pwr_save_en;
    ULONG l1ss;    // L1 PM substates control 1 bits 3:0
    UCHAR level;   // 0xF200 / 0xF201 (0: not written)
    UCHAR f204, f206, f20e, f253;
};

const saving_case saving_cases[] = {
    {"L12", 1, 0x0F, 12, 0xBF, 0x01, 0x1B, 0x03},
    {"L11", 1, 0x0A, 10, 0xBF, 0x01, 0x1B, 0x03},
    {"L1", 1, 0x00, 9, 0xBF, 0x01, 0x1B, 0x03},
    {"Off", 0, 0x0F, 0, 0x00, 0x06, 0x0C, 0x00},
};

class Kc51PowerSaving : public Kc51Chip, public ::testing::WithParamInterface<saving_case> {};

TEST_P(Kc51PowerSaving, RegistersFollowTheSubstates)
{
    const saving_case& s = GetParam();
    set_config(0x178, s.l1ss);
    run_chip([&] {
        EXPECT_EQ(reg(0xF200), s.level);
        EXPECT_EQ(reg(0xF201), s.level);
        EXPECT_EQ(reg(0xF204), s.f204);
        EXPECT_EQ(reg(0xF206), s.f206);
        EXPECT_EQ(reg(0xF20E), s.f20e);
        EXPECT_EQ(reg(0xF212), 0x0C);
        EXPECT_EQ(reg(0xF253), s.f253);
        EXPECT_EQ(reg(0xF219), s.pwr_save_en ? 0x18 : 0x00);
    }, [&](Device_Parameters& p) { p.pwr_save_en = s.pwr_save_en; });
}

INSTANTIATE_TEST_SUITE_P(Cases, Kc51PowerSaving, ::testing::ValuesIn(saving_cases),
                         [](const ::testing::TestParamInfo<saving_case>& info) { return std::string(info.param.name); });

// The efuse image (header 0x13: three entries and the subsystem identifiers) goes into the
// autoload space in 16-bit words once per loss of power; a power-up that finds it copied
// (0xFF78 bit 3) leaves the space alone.
TEST_F(Kc51Chip, EfuseCopiedOncePerPowerLoss)
{
    const uint8_t image[] = {0x13, 0, 0, 0, 0x34, 0x12, 0x78, 0x56, 0x10, 0xFF, 0x57, 0xFE,
                             0x00, 0xFF, 0x8D, 0xFE, 0x80, 0x08, 0x17, 0x80};
    for (unsigned i = 0; i < sizeof(image); i++)
        chip().set_efuse_byte(i, image[i]);
    run_chip([&] {
        cr* cr = c();
        EXPECT_EQ(reg(0xFF00), 0x83);
        EXPECT_EQ(reg(0xFF04) | reg(0xFF05) << 8, 0x1234);
        EXPECT_EQ(reg(0xFF06) | reg(0xFF07) << 8, 0x5678);
        for (unsigned i = 0; i < 12; i++)
            EXPECT_EQ(reg(uint16_t(0xFF08 + i)), image[8 + i]) << i;
        EXPECT_EQ(reg(KC51_REG_EFUSE_PWR) & 0x0B, 0x08) << "copied, efuse powered off";

        chip().regs().poke(0xFF00, 0x80); // what a second copy would write over
        cr_pm_suspend(cr, CR_PM_STAT_S3);
        d3cold_cycle();
        ASSERT_TRUE(cr_pm_resume(cr));
        EXPECT_EQ(reg(0xFF00), 0x80) << "no second copy";
    });
}

// Valid straps (0x724 bit 24 clear) decide clocks, depths, ASPM, LUN mode, the SD modes,
// MMC and UHS-II on offer, command queueing, the pad drive bytes and CLKREQ; a zero LUN
// field takes the SD class out of the card mask (the other classes stay).
TEST_F(Kc51Chip, StrapsDecodeIntoTheOptions)
{
    // S1: LUN field 3, ASPM 2, 1.8 V drive field 1 (code 2), queueing, high-speed field 1,
    // SD mode bit 19 only, sd40_ctl bits 4-5, SDR104 field 7 (kept), SDR50 field 1,
    // DDR50 field 3 (kept), depths 0.
    set_config(0x724, 0xE6000000u | (1u << 22) | (1u << 19) | (1u << 18) | (7u << 13) | (1u << 10) | (3u << 8));
    // S2: UHS-II, runtime D3, LED always on, no MMC, 3.3 V drive field 2 (code 5), auto
    // delink, reversed card detect, CLKREQ strap clear, emphasis 3.
    set_config(0x814, 0x01u | 0x04 | 0x08 | 0x10 | (2u << 5) | 0x80 | (1u << 14) | (3u << 19));
    run_chip([&] {
        const option& o = c()->option;
        EXPECT_EQ(o.lun_mode, 1u);
        EXPECT_EQ(o.dev_aspm_val, 2);
        EXPECT_EQ(o.cq_rand_enable, 1);
        EXPECT_EQ(o.cq_cache_enable, 1);
        EXPECT_EQ(o.asic_sd_hs_clk, 94u);
        EXPECT_EQ(o.asic_sd_sdr50_clk, 96u);
        EXPECT_EQ(o.sd40_ctl & 0x30, 0x30u);
        EXPECT_EQ(o.ssc_depth_sd_sdr104, 4);
        EXPECT_EQ(o.ssc_depth_sd_hs, 5);
        EXPECT_EQ(o.sd30_clk_drive_sel_1v8, 0x8A);
        EXPECT_EQ(o.sd30_dat_drive_sel_1v8, 0x88);
        EXPECT_EQ(o.sd30_cmd_drive_sel_3v3, 0x55);
        EXPECT_EQ(o.led_always_on, 1);
        EXPECT_EQ(o.sd40_rc_emp_lv_sel, 3);
        EXPECT_EQ(o.sd40_rd_emp_lv_sel, 3);
        EXPECT_EQ(o.force_clkreq_0, 1);
        EXPECT_TRUE(o.dev_flags & (1u << 10)) << "SD_CD_WP_REVERSE_EN";
        const ULONG cap = c()->cm->group.capability;
        EXPECT_EQ(cap & 0xE07, 0x800u) << "SD mode bit 11 only, no MMC";
        EXPECT_EQ(cap & 0x8000, 0x8000u) << "UHS-II";
        EXPECT_EQ(c()->cm->group.card_mask, 0x03);
    });
}

TEST_F(Kc51Chip, ZeroLunStrapTakesTheSdClassOut)
{
    set_config(0x724, 0x00000000);
    set_config(0x814, 0x00000000);
    run_chip([&] {
        EXPECT_EQ(c()->option.lun_mode, 0xFFu);
        EXPECT_EQ(c()->cm->group.card_mask & 0x01, 0x00);
        EXPECT_EQ(c()->cm->group.card_mask & 0x02, 0x02) << "Memory Stick stays";
    });
}

} // namespace
