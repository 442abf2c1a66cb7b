// The power-down before S1, S3 (also hibernation and shutdown) or runtime D3 that the kc31,
// kc32 and kc41 families share (same steps, same order): the L1 substates bytes kept for a
// runtime-D3 wake, the scratch copy renewed after system sleep, the L1-off value, the
// forced power-on that lets the chip take the writes, the release of the cards, the host's
// sleep state and the wake arming of each kind of power-down, the delink and the final
// power-down. A chip_power_down record carries what differs between the chips.
#pragma once

#include <nt/kernel.h>

struct cr;

struct chip_power_down {
    USHORT wake_cd;         // bits 7:4 card-detect resume enables
    USHORT wake;            // bit 0 wake enable, bit 4 power-down mark
    USHORT rtd3_marker;     // bit 0: the scratch copy of the configuration is valid
    bool clkreq_mark;       // 0xFF03 bit 3 set before every power-down
    bool clkreq_force_low;  // CLKREQ driven low, except into runtime D3
    bool fpga_force_ctl;    // an FPGA board leaves S3 with 0xFE57 = 0x80 instead of 0
    int (*force_power_on)(cr*, UCHAR mask);
    void (*arm_d3cold)(cr*);                       // S3 with D3cold and rtd3_en
    void (*aux_off)(cr*);                          // S3 without any wake
    void (*before_delink)(cr*, int pm_stat, bool rtd3); // may be null
    void (*power_off)(cr*, int pm_stat);           // the chip's final power-down
    void (*rtd3_tail)(cr*);                        // runtime D3 only, after the power-down
};

void chip_before_power_down(cr* cr, int pm_stat, const chip_power_down& d);
// The cards lose power with the chip: released, and the chip's interrupts off.
void chip_release_cards(cr* cr);
