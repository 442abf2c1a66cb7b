// The per-chip parameter loader. One routine serves the ten chips: it walks the shared
// list and takes the values that name the reader's chip.
#include "load_parameters.h"

#include "chip_keys.h"
#include "chip_param_list.h"
#include "device_parameters.h"
#include "frame/trace.h"
#include "registry.h"

namespace {

ULONG default_for(const tav_param_value& v, ULONG chip)
{
    return (v.other_chips & chip) != 0 ? v.other_dflt : v.dflt;
}

// Keeps the field a multiple of the value's unit and, for the chips that bound it, within
// its bounds; the registry keeps what it holds.
void apply_bounds(Device_Parameters* paras, const tav_param_value& v, ULONG chip)
{
    ULONG current = tav_param_value32(paras, v.field);
    if (current % v.unit != 0) {
        current -= current % v.unit;
        tav_param_store(paras, v.field, current);
    }
    if ((v.limit_chips & chip) == 0) {
        return;
    }
    if (current > v.max) {
        tav_param_store(paras, v.field, v.max);
    } else if (current < v.min) {
        tav_param_store(paras, v.field, v.min);
    }
}

void load_chip_parameters(fdx* fdx, const tav_chip_key* key)
{
    TAV_TRACE(TAV_DBG_ENTRY, "-> %s\n", __func__);
    Device_Parameters* paras = fdx->CurrentPara;
    fdx->ParaRegPath = key->path;
    tav_load_generic_parameters(fdx, key->path);
    const bool write_back = fdx->ParaDumpEnable != 0;
    TAV_TRACE(TAV_DBG_INFO, "================Parameters for %s================\n", key->name);
    TAV_TRACE(TAV_DBG_INFO, "ParaDumpEnable = %#x \n", fdx->ParaDumpEnable);

    const tav_param_list list = tav_chip_param_list();
    for (ULONG i = 0; i < list.count; ++i) {
        const tav_param_value& v = list.values[i];
        if ((v.chips & key->chip) == 0) {
            continue;
        }
        ULONG value = default_for(v, key->chip);
        tav_get_reg_dword(key->path, v.value, &value);
        tav_param_store(paras, v.field, value);
        TAV_TRACE(TAV_DBG_REG, "pParas->%s is %#x\n", v.field.name, tav_param_value32(paras, v.field));
        if (write_back) {
            // The whole value as read, so that a default lands in the key and a value
            // wider than its field stays as it was.
            tav_set_reg_dword(key->path, v.value, value);
        }
        apply_bounds(paras, v, key->chip);
    }
    TAV_TRACE(TAV_DBG_ENTRY, "<- %s\n", __func__);
}

} // namespace

void tav_load_generic_parameters(fdx* fdx, PCWSTR key_path)
{
    TAV_TRACE(TAV_DBG_INFO, "================Parameters for Driver================\n");
    ULONG value = dbg;
    tav_get_reg_dword(key_path, NT_TEXT("dbg"), &value);
    dbg = value;
    TAV_TRACE(TAV_DBG_INFO, "dbg msg mask is 0x%08x \n", dbg);
    value = dbgmem;
    tav_get_reg_dword(key_path, NT_TEXT("dbgmem"), &value);
    dbgmem = value;
    TAV_TRACE(TAV_DBG_INFO, "dbgmem msg mask is 0x%08x \n", dbgmem);
    value = 0;
    tav_get_reg_dword(key_path, NT_TEXT("ParaDumpEnable"), &value);
    fdx->ParaDumpEnable = static_cast<UCHAR>(value);
    TAV_TRACE(TAV_DBG_INFO, "ParaDumpEnable = %#x \n", fdx->ParaDumpEnable);
}

void tav_load_dev_parameters(fdx* fdx)
{
    load_chip_parameters(fdx, tav_find_chip_key(fdx->DeviceID));
    // Device Guard: a system that runs a virtualisation-based security scenario forbids
    // touching the parent bridge's configuration space, unless the registry already did.
    Device_Parameters* paras = fdx->CurrentPara;
    if (paras->host_cfg_disable == 0) {
        paras->host_cfg_disable = tav_check_device_guard_enable() ? 1 : 0;
        TAV_TRACE(TAV_DBG_INFO, "pParas->host_cfg_disable = %#x \n", paras->host_cfg_disable);
    }
}
