// Steps of the hardware set-up that ends every initialisation, the same on the kc31, kc32
// and kc41 families (same registers, same order), shared by their chip modules.
#pragma once

#include <nt/kernel.h>

struct cr;

// A PHY write whose failure fails the set-up (marks the reader failed).
bool chip_phy_ok(cr* cr, UCHAR reg, USHORT value);

// The optimised PHY words: 0x00 and 0x03 when phy_optimize asks (their failure fails),
// then 0x1E (`r1e`), 0x05, 0x02, 0x1D and 0x08. Nonzero on failure.
int chip_optimize_phy(cr* cr, USHORT r1e);

// Wake armed: remote wake-up asked for, or runtime D3 on a slot with D3cold, and no
// auto-delink.
bool chip_wake_armed(cr* cr);

// The bridge's end of the ASPM start state: its value saved in host_aspm_val (or the
// forced one), then its ASPM off when the driver configures it.
void chip_host_aspm_start(cr* cr);

// With phy19_1f_patch_en (the registry's EIOSPatchEnable): PHY 0x19 bit 12 cleared and
// PHY 0x1F bit 1 set, the PHY's electrical-idle patch.
void chip_eios_patch(cr* cr);

// The ASPM start state: the bridge's value saved (or the forced one), the bridge's ASPM off,
// the force control set to `force_ctl`, the device's ASPM off per dev_aspm_mode.
void chip_init_aspm(cr* cr, UCHAR force_ctl);

// One try at taking ASPM off: the bridge's when configured, the device's per dev_aspm_mode
// (Link Control, and in mode 2 the force control too).
void chip_disable_aspm_step(cr* cr);

// Takes ASPM off in passes of chip_disable_aspm_step (each followed by 10 ms while device
// ASPM is managed) until `link_settled` says the link has left L1, at most four passes;
// the last pass's answer is not reported.
using chip_link_probe = bool (*)(cr*);
void chip_disable_aspm_passes(cr* cr, chip_link_probe link_settled);

// The device's ASPM as dev_aspm_mode asks at the end of the set-up: mode 3 sets
// dev_aspm_val (and the bridge's), mode 0 clears it. Nonzero on a failed link write.
int chip_device_aspm_start(cr* cr);

// CLKREQ forced low or left free (0xFF03 bit 7) as force_clkreq_0 asks.
void chip_clkreq_setup(cr* cr);

// With dev_flags bit 21 (ExtraActionForASPMEnable), at the end of the set-up: in mode 2 the
// device's ASPM set to L1 alone; then, where the bridge's ASPM is forced rather than
// configured, the bridge's value written.
void chip_extra_action_for_aspm(cr* cr);

// The LED on or off as the start flag asks, then register 0xFC1E's low nibble to 0x2.
void chip_start_led(cr* cr);

// The card pad drive: card_drive_sel and the 3.3 V drive selection. Nonzero on failure.
int chip_pad_drive(cr* cr);

// Device Control's upper byte (configuration byte `devctl_hi`) to 0x01, the top byte of
// configuration dword 0x70C to 0x5B, then DMA, the OCP patch byte and card power control 2.
// Nonzero on a failed configuration write.
int chip_dma_setup(cr* cr, USHORT devctl_hi);

// The card-detect/write-protect reversal when asked, the interrupt enables, and the
// pending-status write-back when asked.
void chip_enable_interrupts(cr* cr);
