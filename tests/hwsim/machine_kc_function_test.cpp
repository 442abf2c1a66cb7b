// The kc chip plugged into the machine as a PCI function, driven end to end
// through the machine's own paths: configuration by bus, ECAM and ports,
// BAR MMIO, main power (D3cold), PME, interrupts and removal.
#include <cstring>

#include "machine_kc_fixture.h"

namespace kctest {
namespace {

class MachineKc : public ::testing::TestWithParam<ChipId>, public KcMachine {
protected:
    MachineKc() : KcMachine(GetParam()) {}
};

TEST_P(MachineKc, FourConfigurationPathsSeeTheSameBytes)
{
    const Profile& p = profile(GetParam());
    const uint16_t offsets[] = {0x00, 0x08, 0x2C, 0x40, 0x50, 0x70, 0x100, p.l1ss_ctrl1, 0x724, 0x814};
    for (uint16_t at : offsets) {
        SCOPED_TRACE(at);
        EXPECT_EQ(ecam(at), cfg(at));
        if (at < 0x100) {
            EXPECT_EQ(ports(at), cfg(at));
        }
        EXPECT_EQ(window(at), cfg(at));
    }
    EXPECT_EQ(cfg(0x724), p.straps_724);
    // Software writes by the bus path show in the window, window writes everywhere.
    set_cfg(0x80, 1, 0x02); // Link Control: ASPM L1
    EXPECT_EQ(window(0x80) & 0xFF, 0x02u);
    set_window(0x818, 0x00008000);
    EXPECT_EQ(ecam(0x818), 0x00008000u);
    EXPECT_EQ(cfg(0x818), 0x00008000u);
    set_window(0x2C, 0x12345678); // the vendor backdoor reaches read-only header bytes
    EXPECT_EQ(ports(0x2C), 0x12345678u);
}

// Status the chip code polls: the link state after ASPM is disabled, and the
// retrain bit of vendor byte 0x80E, which completes at once.
TEST_P(MachineKc, PolledStatusSettles)
{
    EXPECT_EQ(reg(0xFE7A), 0x11);
    set_window(0x80C, 0x00020000);
    EXPECT_EQ(window(0x80C) & 0x00020000, 0u);
}

TEST_P(MachineKc, BarReachesTheHostWindow)
{
    EXPECT_EQ(reg(0xFE90) & 0x0F, profile(GetParam()).ic_version);
    set_bar(host::kBier, 0x3E400000);
    EXPECT_EQ(bar(host::kBier), 0x3E400000u);
    set_reg(0xFD52, 0x5A);
    EXPECT_EQ(reg(0xFD52), 0x5A);
    set_cfg(pci::COMMAND, 2, pci::COMMAND_BUS_MASTER);
    EXPECT_EQ(bar(host::kBier), 0xFFFFFFFFu) << "no decoding without Memory Space Enable";
}

// D3hot keeps everything (No_Soft_Reset); D3cold loses the main domain, the
// host window and the configuration space, keeps the aux-retained registers.
TEST_P(MachineKc, D3coldThroughThePowerManagementCapability)
{
    const PhysAddr bar0 = fn.bar_address(0);
    set_reg(0xFF2C, 0x01); // aux-retained marker
    set_reg(0xFD52, 0x04); // main domain
    set_bar(host::kBier, 0x3E000000);
    set_cfg(0x80, 1, 0x02);
    set_power_state(3);
    EXPECT_EQ(bar(host::kBier), 0xFFFFFFFFu) << "no memory access in D3hot";
    set_power_state(0);
    EXPECT_EQ(reg(0xFD52), 0x04);
    EXPECT_EQ(bar(host::kBier), 0x3E000000u);

    set_power_state(3);
    machine.set_main_power(kBus, 0, 0, false);
    EXPECT_EQ(cfg(0x00), 0xFFFFFFFFu);
    machine.set_main_power(kBus, 0, 0, true);
    EXPECT_EQ(cfg(pci::BAR0), 0u) << "configuration space back at reset values";
    EXPECT_EQ(cfg(0x80, 1), 0u);
    EXPECT_EQ(cfg(fn.pm_capability() + pci::PM_PMCSR, 2) & 3u, 0u);
    EXPECT_EQ(cfg(0x724), profile(GetParam()).straps_724);
    restore_after_power_on(bar0);
    EXPECT_EQ(reg(0xFF2C), 0x01);
    EXPECT_EQ(reg(0xFD52), 0x00);
    EXPECT_EQ(bar(host::kBier), 0u);
}

// A card change outside D0 signals PME only while the chip's wake enable and a
// card-detect resume enable are set (kc61b's card detect always wakes); both live on
// aux power, so they still hold in D3cold.
TEST_P(MachineKc, CardChangeOutsideD0SignalsPmeWhenWakeIsEnabled)
{
    const bool low_pair = GetParam() == ChipId::kc31 || GetParam() == ChipId::kc41;
    const uint16_t wake = low_pair ? 0xFF46 : 0xFF7E, resume = low_pair ? 0xFF44 : 0xFF7C;
    const uint16_t pmcsr = fn.pm_capability() + pci::PM_PMCSR;
    set_cfg(pmcsr, 2, pci::PMCSR_PME_ENABLE);
    set_power_state(3);
    insert();
    chip.remove_sd();
    const size_t unarmed = GetParam() == ChipId::kc61b ? 2u : 0u;
    EXPECT_EQ(sink.pmes.size(), unarmed) << "a PME without the chip's wake enables";
    set_cfg(pmcsr, 2, pci::PMCSR_PME_STATUS | pci::PMCSR_PME_ENABLE | 3);
    sink.pmes.clear();

    set_power_state(0);
    set_reg(wake, 0x01);
    set_reg(resume, 0x10);
    insert();
    EXPECT_TRUE(sink.pmes.empty()) << "no PME in D0";
    chip.remove_sd();
    set_power_state(3);
    insert();
    ASSERT_EQ(sink.pmes.size(), 1u);
    EXPECT_EQ(sink.pmes[0], pci::make_bdf(kBus, 0, 0));
    EXPECT_TRUE(cfg(pmcsr, 2) & pci::PMCSR_PME_STATUS);
    set_cfg(pmcsr, 2, pci::PMCSR_PME_STATUS | pci::PMCSR_PME_ENABLE | 3); // write one to clear
    machine.set_main_power(kBus, 0, 0, false);
    {
        std::lock_guard<std::recursive_mutex> guard(fn.lock());
        chip.remove_sd();
    }
    EXPECT_EQ(sink.pmes.size(), 2u) << "the card detect wakes from D3cold too";
}

// The line follows BIPR & BIER; with MSI, each edge is a message, and the
// interrupt pre-decoding's BIER rewrite (0, then the mask) re-triggers one
// while a bit is still pending.
TEST_P(MachineKc, InterruptsReachTheSinkAsLineOrMessage)
{
    const unsigned line = fn.interrupt_line();
    set_bar(host::kBier, irq::kSdChange);
    insert();
    EXPECT_TRUE(machine.line_asserted(line));
    set_bar(host::kBipr, irq::kSdChange);
    EXPECT_FALSE(machine.line_asserted(line));

    set_cfg(fn.msi_capability() + pci::MSI_CONTROL, 2, pci::MSI_CONTROL_ENABLE);
    chip.remove_sd();
    ASSERT_EQ(sink.messages.size(), 1u);
    set_bar(host::kBier, 0);
    set_bar(host::kBier, irq::kSdChange);
    EXPECT_EQ(sink.messages.size(), 2u) << "re-trigger while bit 25 is pending";
    set_bar(host::kBipr, irq::kSdChange);
    set_bar(host::kBier, 0);
    set_bar(host::kBier, irq::kSdChange);
    EXPECT_EQ(sink.messages.size(), 2u) << "nothing pending: no message";
    EXPECT_FALSE(machine.line_asserted(line));
}

// The chip fetches its command buffer as a bus master.
TEST_P(MachineKc, BatchesNeedBusMaster)
{
    PhysAddr buf = 0;
    ASSERT_TRUE(machine.memory().allocate(4096, 4096, 0xFFFFFFFF, &buf));
    uint8_t* p = machine.memory().host(buf, 8);
    const uint32_t word = HostCmdWord::encode(CmdType::read, 0xFE90, 0, 0);
    std::memcpy(p, &word, 4);
    set_bar(host::kBier, irq::kDone | irq::kBatchFail);
    for (const bool master : {false, true}) {
        set_cfg(pci::COMMAND, 2, pci::COMMAND_MEMORY_SPACE | (master ? pci::COMMAND_BUS_MASTER : 0));
        set_bar(host::kCmdAddr, uint32_t(buf));
        set_bar(host::kCmdCtrl, 0xC0000004);
        sched.run_all();
        EXPECT_EQ(bar(host::kBipr) & (irq::kDone | irq::kBatchFail), master ? irq::kDone : irq::kBatchFail);
        set_bar(host::kBipr, 0xFFFFFFFF);
    }
    EXPECT_EQ(p[1] & 0x0F, profile(GetParam()).ic_version);
}

TEST_P(MachineKc, RemovalReadsAllOnesEverywhere)
{
    set_bar(host::kBier, irq::kSdChange);
    insert();
    ASSERT_TRUE(machine.line_asserted(fn.interrupt_line()));
    const PhysAddr bar0 = fn.bar_address(0);
    machine.remove(kBus, 0, 0);
    EXPECT_EQ(machine.mmio_read(bar0 + host::kBipr, 4), 0xFFFFFFFFu);
    EXPECT_EQ(cfg(0x00), 0xFFFFFFFFu);
    EXPECT_EQ(ecam(0x00), 0xFFFFFFFFu);
    EXPECT_FALSE(machine.line_asserted(fn.interrupt_line()));
    EXPECT_TRUE(chip.removed());
}

INSTANTIATE_TEST_SUITE_P(Chips, MachineKc, ::testing::Values(ChipId::kc61b, ChipId::kc31, ChipId::kc32, ChipId::kc53, ChipId::kc41,
                                                             ChipId::kc41a, ChipId::kc42, ChipId::kc42a, ChipId::kc51),
                         [](const auto& info) { return std::string(profile(info.param).name); });

} // namespace
} // namespace kctest
