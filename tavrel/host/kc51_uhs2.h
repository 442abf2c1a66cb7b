// kc51's UHS-II host: the operations its tables put into the UHS-II slots of sd_ops_prot,
// and the PHY work they do through the banked PHY access (kc51_chip.h). kc51 borrows the
// kc41 family's DLSM idle wait, dormant-state steps, power-control mode and card quirk;
// the rest is its own. Results: 0, or 1 with the failure's location in the failure ring.
#pragma once

#include <nt/kernel.h>

#include <cstddef>

struct cr;
struct card;
struct srb;

// Speed ranges: the byte the card's PHY settings register receives.
constexpr UCHAR KC51_RANGE_A = 0x00, KC51_RANGE_B = 0x40, KC51_RANGE_C = 0x80, KC51_RANGE_D = 0xC0;

// --- PHY calibration, range patches and clock limits (kc51_phy_patch.cpp) ---
int kc51_sd40_phy_Auto_K(cr* cr, card* card);
int kc51_sd40_range_phypatch(cr* cr, UCHAR range);
int kc51_sd40_change_rclk(cr* cr);
// The clock-detector limits from the reference clock in MHz (16-bit arithmetic).
struct kc51_rclk_limits {
    USHORT clk, limit_up, limit_dn, hv_up, hv_dn, lv_up, lv_dn;
};
kc51_rclk_limits kc51_rclk_limits_for(USHORT rclk_mhz);

// --- set-up, final set-up, block reset (kc51_uhs2_setup.cpp) ---
int kc51_init_sd40_hw(cr* cr, card* card);
int kc51_init_sd40_hw_m(cr* cr, card* card);
int kc51_uninit_sd40_hw(cr* cr, card* card);
int kc51_sd40_phy_test(cr* cr);

// --- link: speed range, dormant state, N_FCU, link gap, power limit (kc51_uhs2_link.cpp) ---
// The speed range and duplex the link is to run, from the options, the card's marks
// and both sides' capabilities.
struct kc51_range_choice {
    UCHAR range;
    UCHAR duplex;      // the new sd40_duplex
    bool keeps_duplex; // range A chosen by option or mark: sd40_duplex stays as it was
};
struct kc51_range_inputs {
    ULONG sd40_ctl;
    ULONG fallback_flags;  // the card's speed-down marks
    UCHAR host_phy_caps, dev_phy_caps; // PHY major revision fields (bits 5:4; bit 4: ranges C, D)
    UCHAR host_lanes, dev_lanes;
};
kc51_range_choice kc51_sd40_choose_range(const kc51_range_inputs& in);
int kc51_sd40_configure_speed_range(card* card);
int kc51_process_sd40_dormant_state(card* card, int request, UCHAR payload);
int kc51_sd40_take_dev_init_process(card* card);
int kc51_sd40_set_n_fcu(card* card, USHORT n_fcu);
int kc51_set_sd40_configure_link(card* card);
int kc51_sd_switch_function_uhsii(cr* cr, card* card, UCHAR width);

// --- data path (kc51_uhs2_rw.cpp) ---
// The 32-byte UHS-II command descriptor of an ADMA3 chain (header item type 27 for a
// transfer with its length, 19 for a stream); multi-byte fields little-endian.
struct kc51_uhs2_desc {
    UCHAR reserved0[4];
    UCHAR block_len[4];   // 0x00002000: 512-byte blocks
    UCHAR block_count[2]; // with the length; 0 for a stream
    UCHAR header[2];      // packet header: DCMD to node 1
    UCHAR control;        // 0xC2 with the length, 0x02 for a stream
    UCHAR direction;      // SD40_ARG0: bit 7 write
    UCHAR tmode;          // SD40_ARG2
    UCHAR command;        // SD40_ARG3: 18 or 25
    UCHAR address[4];     // the data address (payload DW0)
    UCHAR stream_len[4];  // a stream's length in blocks
    UCHAR byte_count[4];  // the bytes the entries after it carry; 0x80000000 for a stream
    UCHAR pre_stop;       // 2: end the stream left open before the command
    UCHAR stream;         // 2 for a stream
    UCHAR valid;          // 0x80
    UCHAR dma_cfg;        // transfer-size code | 3 (read) or 1 (write)
};
static_assert(sizeof(kc51_uhs2_desc) == 32, "kc51_uhs2_desc layout");
static_assert(offsetof(kc51_uhs2_desc, block_count) == 8 && offsetof(kc51_uhs2_desc, header) == 10 &&
                  offsetof(kc51_uhs2_desc, control) == 12 && offsetof(kc51_uhs2_desc, command) == 15 &&
                  offsetof(kc51_uhs2_desc, address) == 16 && offsetof(kc51_uhs2_desc, stream_len) == 20 &&
                  offsetof(kc51_uhs2_desc, byte_count) == 24 && offsetof(kc51_uhs2_desc, pre_stop) == 28 &&
                  offsetof(kc51_uhs2_desc, dma_cfg) == 31,
              "kc51_uhs2_desc layout");
UCHAR kc51_sd40_get_tmod(card* card, USHORT n_fcu);
int kc51_sd40_prepare_normal_read(card* card, srb* srb);
int kc51_sd40_prepare_normal_write(card* card, srb* srb);
int kc51_sd40_prepare_pre_read(card* card, srb* srb);
int kc51_sd40_prepare_pre_write(card* card, srb* srb);
int kc51_sd_stop_sequential(card* card, cr* cr);
