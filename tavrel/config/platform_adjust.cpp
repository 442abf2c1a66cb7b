// The platform adjustments of the parameter record: runtime D3 against automatic delink,
// runtime D3 from the firmware's configuration bits, and the power framework only on an
// always-on-always-connected platform.
#include "device_parameters.h"
#include "extra_parameters.h"
#include "frame/pci_config.h"
#include "frame/trace.h"
#include "ids/kc_chips.h"

namespace {

// OsLevel: 0 is Windows 10; above 2 is older than Windows 8, above 5 older than Vista.
constexpr LONG os_level_win8 = 2;
constexpr LONG os_level_vista = 5;

// Configuration dwords the firmware programs: A and B for every chip, C for kc53.
constexpr ULONG cfg_dword_a = 0x724;
constexpr ULONG cfg_dword_b = 0x814;
constexpr ULONG cfg_dword_c = 0x81C;
constexpr ULONG a_bios_invalid = 1u << 24;

ULONG bit_of(ULONG word, unsigned bit) { return (word >> bit) & 1; }

bool read_cfg(fdx* fdx, ULONG offset, ULONG* value)
{
    if (tav_cr_rd_cfg32(fdx, offset, value) != 0) {
        TAV_TRACE(TAV_DBG_ERROR, "GetBusData read %#x fail \n", offset);
        return false;
    }
    TAV_TRACE(TAV_DBG_INFO, "GetBusData read %#x success %#x \n", offset, *value);
    return true;
}

// Where each chip's firmware keeps its runtime-D3 bit: bit `bit` of dword B, or of dword A
// for kc61b. False for a chip whose firmware keeps none.
bool firmware_rtd3_bit(USHORT device_id, ULONG a, ULONG b, ULONG* bit)
{
    switch (device_id) {
    case ids::KC31_DEVICE_ID:
    case ids::KC32_DEVICE_ID:
    case ids::KC31A_DEVICE_ID:
        *bit = bit_of(b, 1);
        return true;
    case ids::KC41_DEVICE_ID:
    case ids::KC41A_DEVICE_ID:
    case ids::KC42_DEVICE_ID:
    case ids::KC42A_DEVICE_ID:
    case ids::KC51_DEVICE_ID:
        *bit = bit_of(b, 2);
        return true;
    case ids::KC61B_DEVICE_ID:
        *bit = bit_of(a, 2);
        return true;
    default:
        return false;
    }
}

} // namespace

void tav_patch_reg_setting(fdx* fdx)
{
    Device_Parameters* paras = fdx->CurrentPara;
    TAV_TRACE(TAV_DBG_INFO, "Before patch reg rtd3_en = %d, EnableAutoDelink = %d \n", paras->rtd3_en,
              paras->enableAutoDelink);
    if (paras->rtd3_en == 1 && paras->enableAutoDelink == 1) {
        paras->enableAutoDelink = 0;
        if (fdx->OsLevel > os_level_win8 || fdx->D3ColdSupported == 0) {
            paras->rtd3_en = 0;
            paras->enableAutoDelink = 1;
        }
    }
    TAV_TRACE(TAV_DBG_INFO, "After patch reg rtd3_en = %d, EnableAutoDelink = %d \n", paras->rtd3_en,
              paras->enableAutoDelink);
}

void tav_load_rtd3_parameters_from_bios(fdx* fdx)
{
    if (fdx->OsLevel > os_level_vista)
        return;
    Device_Parameters* paras = fdx->CurrentPara;
    ULONG a = 0, b = 0;
    if (!read_cfg(fdx, cfg_dword_a, &a) || !read_cfg(fdx, cfg_dword_b, &b))
        return;
    if (paras->usingHwSetting == 1) {
        if (fdx->DeviceID == ids::KC53_DEVICE_ID) {
            ULONG c = 0;
            if (!read_cfg(fdx, cfg_dword_c, &c))
                return;
            const ULONG valid = (c >> 16) & 3;
            if (valid == 1 || valid == 2) {
                TAV_TRACE(TAV_DBG_INFO, "%s: BIOS valid \n", __func__);
                paras->rtd3_en = static_cast<UCHAR>(bit_of(c, 3));
            }
        } else if ((a & a_bios_invalid) == 0) {
            TAV_TRACE(TAV_DBG_INFO, "%s: BIOS valid \n", __func__);
            ULONG bit = 0;
            if (firmware_rtd3_bit(fdx->DeviceID, a, b, &bit))
                paras->rtd3_en = static_cast<UCHAR>(bit);
        }
    }
    TAV_TRACE(TAV_DBG_INFO, "%s: rtd3_en = %#x \n", __func__, paras->rtd3_en);
}

void tav_update_pofx_setting(fdx* fdx)
{
    if (fdx->OsLevel > os_level_win8) {
        TAV_TRACE(TAV_DBG_INFO, "OS is not Win8 or better return directly\n");
        return;
    }
    Device_Parameters* paras = fdx->CurrentPara;
    // The platform information is one byte: the always-on-always-connected flag.
    BOOLEAN aoac = FALSE;
    const NTSTATUS status = ZwPowerInformation(PlatformInformation, nullptr, 0, &aoac, sizeof(aoac));
    TAV_TRACE(TAV_DBG_INFO, "ZwPowerInformation return %#x\n", status);
    if (NT_SUCCESS(status)) {
        TAV_TRACE(TAV_DBG_INFO, "pwrInfo.AoAc = %#x\n", aoac);
        if (!aoac)
            paras->supportPoFx = 0;
    }
    TAV_TRACE(TAV_DBG_INFO, "supportPoFx = %#x\n", paras->supportPoFx);
}
