// kc41 family autoload space: kc41's and kc42's register and configuration entries, and
// the a-variants' copy of their efuse image (a ready-made autoload image) into it.
#include "autoload.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "kc31_chip.h"
#include "kc41_chip.h"

namespace {

constexpr USHORT EFUSE_CTL = 0xFC32;  // bits 7-6 command; bit 7 busy
constexpr USHORT EFUSE_INDEX = 0xFC33; // bits 5-0
constexpr USHORT EFUSE_DATA = 0xFC35;
constexpr UCHAR EFUSE_READ = 0x80;
constexpr UCHAR EFUSE_HDR_COUNT = 0x0F;
constexpr UCHAR EFUSE_HDR_IDS = 0x10;
constexpr USHORT AUTOLOAD_ENTRY_1 = AUTOLOAD_ENTRIES + 4;
constexpr USHORT AUTOLOAD_ENTRY_2 = AUTOLOAD_ENTRIES + 8;

void common_tail(cr* cr)
{
    autoload_write_relink(cr);
    autoload_write_subsystem_ids(cr);
}

// One efuse byte; 0 when the busy bit never clears.
UCHAR efuse_byte(cr* cr, UCHAR index)
{
    cr_wr_reg(cr, EFUSE_INDEX, 0x3F, index);
    cr_wr_reg(cr, EFUSE_CTL, 0xC0, EFUSE_READ);
    for (ULONG i = 0; i < CR_PORT_POLLS; i++) {
        UCHAR ctl = 0;
        if (cr_rd_reg(cr, EFUSE_CTL, &ctl) != 0)
            break;
        if (!(ctl & 0x80)) {
            UCHAR v = 0;
            cr_rd_reg(cr, EFUSE_DATA, &v);
            return v;
        }
    }
    return 0;
}

// The efuse image into the autoload space. The header's count may name up to 15 entries,
// but entries past KCXA_AUTOLOAD_MAX_ENTRIES would overwrite the runtime-D3 marker, the
// efuse re-copy flag and the scratch copies of the configuration: the copy stops there.
void kcxa_save_content_from_efuse(cr* cr)
{
    cr_wr_reg(cr, KC41_REG_EFUSE_PWR, 0x0C, 0x04);
    tav_stall_us(1);
    TAV_TRACE(TAV_DBG_CHIP, "Enable efuse por!\n");
    TAV_TRACE(TAV_DBG_CHIP, "save efuse to autoload\n");
    const UCHAR header = efuse_byte(cr, 0);
    ULONG count = header & EFUSE_HDR_COUNT;
    const bool ids = (header & EFUSE_HDR_IDS) != 0;
    if (count > KCXA_AUTOLOAD_MAX_ENTRIES) {
        TAV_TRACE(TAV_DBG_ERROR, "efuse names %u autoload entries, %u fit\n", unsigned(count),
                  unsigned(KCXA_AUTOLOAD_MAX_ENTRIES));
        count = KCXA_AUTOLOAD_MAX_ENTRIES;
    }
    if (ids) {
        for (UCHAR i = 0; i < 4; i++)
            cr_wr_reg(cr, USHORT(0xFF04 + i), 0xFF, efuse_byte(cr, UCHAR(4 + i)));
    } else {
        autoload_write_subsystem_ids(cr);
    }
    const UCHAR first = ids ? 8 : 4;
    for (ULONG i = 0; i < 4 * count; i++)
        cr_wr_reg(cr, USHORT(AUTOLOAD_ENTRIES + i), 0xFF, efuse_byte(cr, UCHAR(first + i)));
    cr_wr_reg(cr, AUTOLOAD_HEADER, 0xFF, UCHAR(count | AUTOLOAD_VALID));
    cr_wr_reg(cr, KC41_REG_EFUSE_PWR, 0x0C, 0x08);
    TAV_TRACE(TAV_DBG_CHIP, "Disable efuse por!\n");
}

} // namespace

void kc41_auto_load(cr* cr)
{
    autoload_enable_cfg_write(cr);
    cr_wr_reg(cr, AUTOLOAD_HEADER, 0xFF, 0x8A);
    common_tail(cr);
    cr_set_autoload_entry(cr, KC31_REG_ASPM_FORCE_CTL, 0xFF, 0x10, AUTOLOAD_ENTRIES);
    cr_set_autoload_entry(cr, 0xFE8D, 0xFF, 0x00, AUTOLOAD_ENTRY_1);
    if (!kc41_is(cr, kc41_chip::kc41) || !cr->option.usingHwSetting)
        return;
    constexpr USHORT straps[] = {0x817, 0x724, 0x725, 0x726, 0x727, 0x814, 0x815, 0x816};
    for (ULONG i = 0; i < sizeof(straps) / sizeof(straps[0]); i++)
        cr_save_cfg_to_autoload(cr, USHORT(AUTOLOAD_ENTRY_2 + 4 * i), straps[i], 0);
}

void kc42_auto_load(cr* cr)
{
    autoload_enable_cfg_write(cr);
    cr_wr_reg(cr, AUTOLOAD_HEADER, 0xFF, 0x85);
    common_tail(cr);
    cr_set_autoload_entry(cr, KC31_REG_ASPM_FORCE_CTL, 0xFF, 0x30, AUTOLOAD_ENTRIES);
    cr_set_autoload_entry(cr, 0xFE58, 0xFF, 0x12, AUTOLOAD_ENTRY_1);
    if (!kc41_is(cr, kc41_chip::kc42))
        return;
    constexpr USHORT class_code[] = {0x09, 0x0A, 0x0B};
    for (ULONG i = 0; i < 3; i++)
        cr_save_cfg_to_autoload(cr, USHORT(AUTOLOAD_ENTRY_2 + 4 * i), class_code[i], 0);
}

namespace {

// The efuse path: a re-copy asked for (0xFF2D bit 0) powers the efuse and copies it;
// otherwise it is copied unless 0xFF78 bit 3 says that was done since power was lost.
void efuse_step(cr* cr)
{
    UCHAR recopy = 0;
    cr_rd_reg(cr, KC41_REG_EFUSE_RECOPY, &recopy);
    if (recopy & 0x01) {
        cr_wr_reg(cr, KC41_REG_EFUSE_RECOPY, 0x01, 0x00);
        cr_wr_reg(cr, KC41_REG_EFUSE_PWR, 0x03, 0x03);
        TAV_TRACE(TAV_DBG_CHIP, "Power ON efuse!\n");
        tav_stall_us(1000);
        kcxa_save_content_from_efuse(cr);
    } else {
        UCHAR pwr = 0;
        cr_rd_reg(cr, KC41_REG_EFUSE_PWR, &pwr);
        if (!(pwr & 0x08))
            kcxa_save_content_from_efuse(cr);
    }
}

} // namespace

void kcxa_save_content_to_autoload_space(cr* cr) { autoload_header_or_efuse(cr, efuse_step); }
