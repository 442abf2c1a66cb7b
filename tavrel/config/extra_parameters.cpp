// The extra values of the parameter record, read once at the first start. Their defaults
// are the chip context's settings at that moment (generic defaults, then the chip's), so
// a chip key without them leaves the chip exactly as its own defaults set it up.
#include "extra_parameters.h"

#include "../core/cr.h"
#include "chip_keys.h"
#include "device_parameters.h"
#include "extra_param_list.h"
#include "frame/trace.h"
#include "load_parameters.h"
#include "registry.h"

namespace {

// The core multiplies the three delink counts by 32 into 32-bit settings; a larger count
// would wrap to a short delay, so the field keeps at most the largest count that fits.
constexpr ULONG max_delink_count = 0xFFFFFFFFu / 32;
// Capability bits that make MMC and UHS-II count as supported.
constexpr ULONG mmc_capability = 0x2000007;
constexpr ULONG sd40_capability = 1u << 15;

ULONG bit_of(ULONG word, UCHAR bit) { return (word >> bit) & 1; }

// The setting's present value at its own width; a 64-bit setting gives its low 32 bits.
ULONG read_setting(const cr* c, tav_extr_source source)
{
    const UCHAR* at = reinterpret_cast<const UCHAR*>(c) + source.offset;
    switch (source.width) {
    case 1:
        return *at;
    case 2:
        return *reinterpret_cast<const USHORT*>(at);
    case 4:
        return *reinterpret_cast<const ULONG*>(at);
    case 8:
        return static_cast<ULONG>(*reinterpret_cast<const ULONGLONG*>(at));
    default:
        return 0;
    }
}

void write_setting(cr* c, tav_extr_source source, ULONG value)
{
    UCHAR* at = reinterpret_cast<UCHAR*>(c) + source.offset;
    switch (source.width) {
    case 1:
        *at = static_cast<UCHAR>(value);
        break;
    case 2:
        *reinterpret_cast<USHORT*>(at) = static_cast<USHORT>(value);
        break;
    case 4:
        *reinterpret_cast<ULONG*>(at) = value;
        break;
    default:
        break;
    }
}

// A value taken whole from a setting outside the option block (the option copy writes the
// option settings field by field).
bool plain_chip_setting(const tav_extr_value& v)
{
    const ULONG options = offsetof(cr, option);
    return v.rule == tav_extr_rule::plain && v.source.width != 0 &&
           (v.source.offset < options || v.source.offset >= options + sizeof(option));
}

ULONG default_of(const tav_extr_value& v, const cr* c, const Device_Parameters* paras)
{
    const option& o = c->option;
    const ULONG setting = read_setting(c, v.source);
    switch (v.rule) {
    case tav_extr_rule::constant:
        return v.arg;
    case tav_extr_rule::count_div32:
        return setting >> 5;
    case tav_extr_rule::capability:
    case tav_extr_rule::card_support:
    case tav_extr_rule::dev_flag:
    case tav_extr_rule::patch_flag:
        return bit_of(setting, v.arg);
    case tav_extr_rule::support_mmc:
        return (o.card_spt_map & 1) != 0 && (o.sd_capability & mmc_capability) != 0 ? 1 : 0;
    case tav_extr_rule::support_sd40:
        return (o.card_spt_map & 1) != 0 && (o.sd_capability & sd40_capability) != 0 ? 1 : 0;
    case tav_extr_rule::sdvcc_glitch:
        return paras->ocp_glitch & 0xF;
    case tav_extr_rule::sdvio_glitch:
        return setting >> 4;
    default:
        return setting;
    }
}

// The flag and glitch values have no field of their own; their traces name the value.
bool traced_by_value_name(tav_extr_rule rule)
{
    switch (rule) {
    case tav_extr_rule::ocp_glitch:
    case tav_extr_rule::sdvcc_glitch:
    case tav_extr_rule::sdvio_glitch:
    case tav_extr_rule::dev_flag:
    case tav_extr_rule::patch_flag:
        return true;
    default:
        return false;
    }
}

void store(Device_Parameters* paras, const tav_extr_value& v, ULONG value)
{
    switch (v.rule) {
    case tav_extr_rule::low_byte:
        tav_param_store(paras, v.field, value & 0xFF);
        break;
    case tav_extr_rule::count_div32:
        tav_param_store(paras, v.field, value < max_delink_count ? value : max_delink_count);
        break;
    case tav_extr_rule::rtd3_mode:
        tav_param_store(paras, v.field, value);
        paras->rtd3_en = paras->rtd3_mode >= 1 && paras->rtd3_mode <= 3 ? 1 : 0;
        TAV_TRACE(TAV_DBG_INFO, "pParas->rtd3_en = %#x \n", paras->rtd3_en);
        break;
    case tav_extr_rule::ocp_glitch:
    case tav_extr_rule::sdvcc_glitch:
        paras->ocp_glitch = static_cast<UCHAR>(value & 0xF);
        break;
    case tav_extr_rule::sdvio_glitch:
        paras->ocp_glitch = static_cast<UCHAR>(paras->ocp_glitch | (value << 4));
        break;
    case tav_extr_rule::dev_flag:
        if (value == 1)
            paras->dev_flags = paras->dev_flags | (1u << v.arg);
        break;
    case tav_extr_rule::patch_flag:
        if (value == 1)
            paras->patch_flags = paras->patch_flags | (1u << v.arg);
        break;
    case tav_extr_rule::host_cfg:
        tav_param_store(paras, v.field, value);
        if (paras->host_cfg_disable == 0) {
            paras->host_cfg_disable = tav_check_device_guard_enable() ? 1 : 0;
            TAV_TRACE(TAV_DBG_INFO, "pParas->host_cfg_disable = %#x \n", paras->host_cfg_disable);
        }
        break;
    default:
        tav_param_store(paras, v.field, value);
        break;
    }
}

} // namespace

void tav_load_extr_parameters(fdx* fdx)
{
    TAV_TRACE(TAV_DBG_ENTRY, "-> %s\n", __func__);
    Device_Parameters* paras = fdx->CurrentPara;
    const cr* c = fdx->cr;
    const PCWSTR key = tav_get_chip_key_path(fdx->DeviceID);
    fdx->ParaRegPath = key;
    const bool write_back = fdx->ParaDumpEnable != 0;
    TAV_TRACE(TAV_DBG_INFO, "================Parameters for TAV%04X================\n", fdx->DeviceID);

    // The flag words are made only of the values read here; a start that reads them again
    // (its core could not be built the first time) begins from none.
    paras->dev_flags = 0;
    paras->patch_flags = 0;

    const tav_extr_list list = tav_extr_param_list();
    for (ULONG i = 0; i < list.count; ++i) {
        const tav_extr_value& v = list.values[i];
        ULONG value = default_of(v, c, paras);
        tav_get_reg_dword(key, v.value, &value);
        store(paras, v, value);
        if (traced_by_value_name(v.rule))
            TAV_TRACE(TAV_DBG_REG, "%s is %#x\n", v.name, value);
        else
            TAV_TRACE(TAV_DBG_REG, "pParas->%s is %#x\n", v.field.name, tav_param_value32(paras, v.field));
        if (write_back) {
            // The whole value as read, so a default lands in the key unchanged.
            tav_set_reg_dword(key, v.value, value);
        }
    }
    TAV_TRACE(TAV_DBG_ENTRY, "<- %s\n", __func__);
}

void tav_copy_extr_chip_settings(fdx* fdx)
{
    const Device_Parameters* paras = fdx->CurrentPara;
    const tav_extr_list list = tav_extr_param_list();
    for (ULONG i = 0; i < list.count; ++i) {
        const tav_extr_value& v = list.values[i];
        if (plain_chip_setting(v))
            write_setting(fdx->cr, v.source, tav_param_value32(paras, v.field));
    }
}
