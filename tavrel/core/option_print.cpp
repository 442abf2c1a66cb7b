// Traces of the effective options and of the dev_flags bits.
#include "cr.h"
#include "frame/trace.h"

namespace {

// Writes the options in force to the trace log and changes nothing. A table describes each printed
// option by name, offset and size; cr_print_option first traces three values of the chip context,
// then walks the table, letting field_value fetch each number, and ends with cr_print_flags, which
// splits dev_flags into named bits.
struct printed_field {
    PCSTR name;
    ULONG offset;
    ULONG size;
};

// Takes name, offset and size from the struct itself, so the table follows when a field moves or
// changes width. For lun_mode it yields the text "lun_mode", its offset and size 1.
#define OPTION_FIELD(f) {#f, offsetof(option, f), sizeof(option::f)}

// An option is traced only if it is listed here. Entries must be single integers of 1, 2 or 4
// bytes, the widths field_value can read.
const printed_field printed[] = {
    OPTION_FIELD(sd40_initial_retry_enable), OPTION_FIELD(aux_pwr_exist),      OPTION_FIELD(force_clkreq_0),
    OPTION_FIELD(dev_aspm_val),              OPTION_FIELD(dev_aspm_mode),      OPTION_FIELD(auto_delink_en),
    OPTION_FIELD(ss_en),                     OPTION_FIELD(lun_mode),           OPTION_FIELD(card_drive_sel),
    OPTION_FIELD(sd30_clk_drive_sel_1v8),    OPTION_FIELD(sd30_cmd_drive_sel_1v8), OPTION_FIELD(sd30_dat_drive_sel_1v8),
    OPTION_FIELD(sd30_clk_drive_sel_3v3),    OPTION_FIELD(sd30_cmd_drive_sel_3v3), OPTION_FIELD(sd30_dat_drive_sel_3v3),
    OPTION_FIELD(asic_sd_hs_clk),            OPTION_FIELD(asic_mmc_52m_clk),   OPTION_FIELD(asic_ms_hg_clk),
    OPTION_FIELD(asic_sd_sdr104_clk),        OPTION_FIELD(asic_sd_sdr50_clk),  OPTION_FIELD(asic_sd_ddr50_clk),
    OPTION_FIELD(asic_sd_ddr200_clk),        OPTION_FIELD(ssc_depth_sd_sdr104), OPTION_FIELD(ssc_depth_sd_sdr50),
    OPTION_FIELD(ssc_depth_sd_ddr50),        OPTION_FIELD(ssc_depth_sd_ddr200), OPTION_FIELD(ssc_depth_sd_hs),
    OPTION_FIELD(ssc_depth_mmc_52m),         OPTION_FIELD(ssc_depth_ms_hg),    OPTION_FIELD(support_mmc),
    OPTION_FIELD(led_always_on),             OPTION_FIELD(force_host_aspm_val), OPTION_FIELD(reg_0xfe76),
    OPTION_FIELD(ltr_l1off_latency),         OPTION_FIELD(card_spt_map),       OPTION_FIELD(sd_capability),
    OPTION_FIELD(ddr200_av12_ctl),           OPTION_FIELD(dv3318_1v8_val),     OPTION_FIELD(ddr200_tx_sft),
    OPTION_FIELD(ddr200_rx_sft),             OPTION_FIELD(fifo_rst_en),        OPTION_FIELD(reg_0xfda8),
    OPTION_FIELD(reg_0xfda6),                OPTION_FIELD(reg_0xfdbc),         OPTION_FIELD(pre_nvme_bier_clr),
};

#undef OPTION_FIELD

ULONG field_value(const option& o, const printed_field& f)
{
    const UCHAR* at = reinterpret_cast<const UCHAR*>(&o) + f.offset;
    // Reading by the exact width keeps neighbouring bytes out of the value. Any other size is read
    // as 4 bytes, so a ULONGLONG field would lose half of its value.
    switch (f.size) {
    case 1:
        return *at;
    case 2:
        return *reinterpret_cast<const USHORT*>(at);
    default:
        return *reinterpret_cast<const ULONG*>(at);
    }
}

// The position in the table is the bit number: POLLING_OCP_EN is entry 11, as in
// DEV_FLAG_POLLING_OCP_EN. Inserting or reordering names would mislabel the bits after them.
const PCSTR dev_flag_names[] = {
    "TURN_ON_LED_AT_START", "RTD3_TEST_EN",          "ASPM_L1_1_EN",        "ASPM_L1_2_EN",
    "PM_L1_1_EN",           "PM_L1_2_EN",            "HANDSHAKE_EN",        "LTR_OBFF_SETBACK_EN",
    "LTR_L1SS_PWR_GATE_EN", "FORCE_HOST_ASPM_EN",    "SD_CD_WP_REVERSE_EN", "POLLING_OCP_EN",
    "LTR_EXT_SETBACK_EN",   "L1SS_SETBACK_EN",       "S3_CLEAR_SETBACK_EN", "L1_SNOOZE_TEST_EN",
    "CLEAR_0xFE8D_BIT0_EN", "LTR_L1SS_PWR_GATE_CHECK_CARD_EN", "RESET_CARD_AFTER_RESUME_EN", "CONFIG_N_LSS_DIR",
};

} // namespace

void cr_print_flags(cr* cr)
{
    const ULONG flags = cr->option.dev_flags;
    // Stops at the end of the name table, so bits 20 to 31 are not traced. For 0x23C, bits 2 to 5
    // and 9 print 1.
    for (ULONG bit = 0; bit < sizeof(dev_flag_names) / sizeof(dev_flag_names[0]); bit++)
        TAV_TRACE(TAV_DBG_CHIP, "%s:%d\n", dev_flag_names[bit], (flags >> bit) & 1);
}

void cr_print_option(cr* cr)
{
    // These three live in the chip context outside the option block, where the table's offsets
    // cannot reach them.
    TAV_TRACE(TAV_DBG_CHIP, "%s = 0x%x\n", "cr->ic_version", cr->ic_version);
    TAV_TRACE(TAV_DBG_CHIP, "%s = 0x%x\n", "cr->asic_code", cr->asic_code);
    TAV_TRACE(TAV_DBG_CHIP, "%s = 0x%x\n", "cr->host_aspm_val", cr->host_aspm_val);
    for (const printed_field& f : printed)
        TAV_TRACE(TAV_DBG_CHIP, "option->%s = 0x%x\n", f.name, field_value(cr->option, f));
    cr_print_flags(cr);
}
