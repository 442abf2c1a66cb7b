// The UHS-II state of an SD block (`sd_card::sd40`), rebuilt by every card reset: what
// the link negotiated with the card, the copies of its capability and setting registers,
// and the counters of the read/write path. The node id, N_FCU, the duplex template and the
// TMODE of the transfer in progress are in `sd_card` itself (sd40_dev_id, n_fcu,
// sd40_duplex, tmode), where the chip modules read them.
#pragma once

#include <nt/kernel.h>

struct sd40_state {
    UCHAR hdr1;          // header byte 1 of every packet
    UCHAR cfg_complete;  // 0x80 after Config Completion
    UCHAR dev_lanes;     // device generic capabilities bits 15:8 (bit 0: two-lane half duplex)
    UCHAR dev_2l_hd;
    UCHAR dev_lss;       // N_LSS_DIR (high nibble) and N_LSS_SYN
    UCHAR dev_data_gap;
    USHORT dev_n_fcu;    // 0 is read as 256
    // kc51: the card's PHY and link-transaction major revisions (bits 5:4 unshifted), its
    // N_EIDL recovery/gap nibble and quick dormant (0x40); the host's revision and nibble.
    UCHAR dev_phy_rev, dev_eidl_gap, dev_qr_dormant, dev_lt_rev;
    UCHAR host_phy_rev, host_eidl_gap;
    UCHAR host_lanes, host_2l_hd, host_lss, host_data_gap;
    USHORT host_n_fcu;
    USHORT n_fcu_set[2]; // N_FCU last written to the device
    UCHAR speed_range;   // 0x40 after the switch to range B
    ULONG link_err;      // a time-out, expired retries or no response: the link needs a reset
    ULONG large_write_cnt;
    UCHAR dev_gen_caps[8], dev_phy_caps[8], dev_link_caps[8];
    UCHAR gen_settings[8], phy_settings[8], link_settings[8];
};
