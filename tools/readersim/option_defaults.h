// The options of a started reader that the reader's parameter record does not carry yet,
// at the chip's own defaults. The core takes every option from the record at each start,
// and the record lacks the extra values (clocks, time-outs, phases, drive strengths,
// priorities, polling intervals): they arrive as zeros. This puts the chip's defaults
// back for the values the SD protocol and the polling pass read, as an installation
// without those registry values would have them.
#pragma once

#include <memory>

#include "tavrel/core/cr.h"
#include "tavrel/core/cr_set.h"

namespace readersim {

// The option block as the chip's option defaults leave it.
inline option chip_option_defaults(const cr* c)
{
    auto scratch = std::make_unique<cr>(*c);
    scratch->option = option{};
    c->ops->init_options(scratch.get());
    return scratch->option;
}

template <typename... Field>
void take_options(option& to, const option& from, Field... field)
{
    ((to.*field = from.*field), ...);
}

inline void use_extra_option_defaults(cr* c)
{
    const option d = chip_option_defaults(c);
    option& o = c->option;
    take_options(o, d, &option::asic_sd_ddr200_clk, &option::asic_sd_sdr104_clk, &option::asic_sd_ddr50_clk,
                 &option::asic_sd_sdr50_clk, &option::asic_sd_hs_clk, &option::asic_mmc_52m_clk, &option::fpgaSdr104,
                 &option::fpgaDdr50, &option::fpgaSdr50, &option::fpgaSdHs, &option::fpgaMmc52M);
    take_options(o, d, &option::ssc_depth_sd_ddr200, &option::ssc_depth_sd_sdr104, &option::ssc_depth_sd_ddr50,
                 &option::ssc_depth_sd_sdr50, &option::ssc_depth_sd_hs, &option::ssc_depth_mmc_52m,
                 &option::ssc_depth_low_speed, &option::sscEnable);
    take_options(o, d, &option::sdCtrl, &option::SdCurrentPrior, &option::sdTransferTimeout, &option::sd40_timeout,
                 &option::pmosPwrOnInterval, &option::sdVoltageSwitchDelay, &option::cd_debounce_time,
                 &option::cprm_cmd_timeout);
    take_options(o, d, &option::sd30_clk_drive_sel_1v8, &option::sd30_cmd_drive_sel_1v8,
                 &option::sd30_dat_drive_sel_1v8, &option::sd30_clk_drive_sel_3v3, &option::sd30_cmd_drive_sel_3v3,
                 &option::sd30_dat_drive_sel_3v3);
    take_options(o, d, &option::sd_ddr200_default_tx_phase, &option::sd_ddr200_default_rx_phase,
                 &option::sd_sdr104_default_tx_phase, &option::sd_sdr104_default_rx_phase,
                 &option::sd_sdr50_default_tx_phase, &option::sd_sdr50_default_rx_phase,
                 &option::sd_ddr50_default_tx_phase, &option::sd_ddr50_default_rx_phase, &option::mmcDdrTxPhase,
                 &option::mmc_sdr200_tx_phase, &option::sdr104_phase_min_cnt, &option::sdr_tx_tuning_en);
    take_options(o, d, &option::working_interval_run, &option::working_interval_idle, &option::working_interval_ss);
    c->polling_interval = LONG(o.working_interval_run);
}

} // namespace readersim
