// kc53's one-time efuse and the copies of its strap image (kc53_efuse.h).
#include "kc53_efuse.h"

#include "autoload.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "chip_hw_setup.h"
#include "kc31_chip.h"

namespace {

constexpr USHORT REG_EFUSE_CTL = 0xFC30;   // bits 7:6 command, bit 7 busy
constexpr USHORT REG_EFUSE_INDEX = 0xFC31;
constexpr USHORT REG_EFUSE_PROG = 0xFC32;  // byte to program
constexpr USHORT REG_EFUSE_READ = 0xFC34;
constexpr UCHAR EFUSE_CMD_READ = 0x80;
constexpr UCHAR EFUSE_CMD_PROGRAM = 0xC0;
constexpr UCHAR EFUSE_BUSY = 0x80;
constexpr USHORT REG_STRAP_COPY = 0xFF0C;  // 0xFF0C..0xFF12: image bytes 6..12
constexpr USHORT CFG_STRAP_COPY_1 = 0x818; // image bytes 6..9
constexpr USHORT CFG_STRAP_COPY_2 = 0x81C; // image bytes 10..12

// Polls until the busy bit drops. A failed register read and 1024 busy reads in a row both give
// false, so callers can't tell them apart. The limit counts reads, not time.
bool efuse_done(cr* cr)
{
    for (ULONG i = 0; i < KC53_EFUSE_POLLS; i++) {
        UCHAR ctl = 0;
        if (cr_rd_reg(cr, REG_EFUSE_CTL, &ctl) != 0)
            return false;
        if (!(ctl & EFUSE_BUSY))
            return true;
    }
    TAV_TRACE(TAV_DBG_ERROR, "efuse busy after %u reads\n", KC53_EFUSE_POLLS);
    return false;
}

// Joins n bytes, lowest first: {0x11, 0x22, 0x33} with n = 3 gives 0x332211, the top byte staying
// zero. n must not exceed 4, the width of the result.
ULONG bytes_le(const UCHAR* b, ULONG n)
{
    ULONG v = 0;
    for (ULONG i = 0; i < n; i++)
        v |= ULONG(b[i]) << (8 * i);
    return v;
}

} // namespace

int kc53_efuse_read(cr* cr, UCHAR index, UCHAR* value)
{
    // The index has to be in place before the command that uses it. Mask 0x3F leaves bits 7:6 of
    // the index register alone.
    cr_wr_reg(cr, REG_EFUSE_INDEX, 0x3F, index);
    cr_wr_reg(cr, REG_EFUSE_CTL, 0xC0, EFUSE_CMD_READ);
    // The data register is read only once busy has cleared.
    if (!efuse_done(cr) || cr_rd_reg(cr, REG_EFUSE_READ, value) != 0)
        return KC31_FAIL(cr);
    return 0;
}

// The link is kept out of L1 while the fuses burn; the driver's ASPM state says so.
int kc53_store_content_to_efuse(cr* cr, kc53_efuse_image* image)
{
    chip_disable_aspm_step(cr);
    cr->aspm_state = 0;
    tav_delay_ms(10);
    // The caller's image is changed here, before the first byte is burned; an identifier of 0x1234
    // is stored as 0x34, 0x12.
    image->sub_vendor[0] = UCHAR(cr->sub_vendor_id);
    image->sub_vendor[1] = UCHAR(cr->sub_vendor_id >> 8);
    image->sub_id[0] = UCHAR(cr->sub_id);
    image->sub_id[1] = UCHAR(cr->sub_id >> 8);
    const UCHAR* bytes = &image->header;
    for (UCHAR i = 0; i < sizeof(*image); i++) {
        // Data and index go first, since the command burns whatever they hold.
        cr_wr_reg(cr, REG_EFUSE_PROG, 0xFF, bytes[i]);
        cr_wr_reg(cr, REG_EFUSE_INDEX, 0x3F, i);
        cr_wr_reg(cr, REG_EFUSE_CTL, 0xC0, EFUSE_CMD_PROGRAM);
        if (!efuse_done(cr)) {
            TAV_TRACE(TAV_DBG_ERROR, "Program efuse[%d] did not finish\n", i);
            return KC31_FAIL(cr);
        }
        TAV_TRACE(TAV_DBG_CHIP, "Program efuse[%d]: 0x%x\n", i, bytes[i]);
    }
    for (UCHAR i = 0; i < sizeof(*image); i++) {
        UCHAR back = 0;
        // kc53_efuse_read has already recorded its failure, so only the step's result is passed
        // up.
        if (kc53_efuse_read(cr, i, &back) != 0)
            return CR_FAIL_STEP;
        if (back != bytes[i]) {
            TAV_TRACE(TAV_DBG_ERROR, "efuse[%d] reads 0x%x after programming 0x%x\n", i, back, bytes[i]);
            return KC31_FAIL(cr);
        }
    }
    return 0;
}

int kc53_store_content_to_reg(cr* cr, const kc53_efuse_image& image)
{
    if (autoload_enable_cfg_write(cr) != 0)
        return CR_FAIL_STEP;
    // The asserted offsets put straps_814 directly behind straps_724, so i = 4 takes straps_814[0]
    // to 0xFF10 and i = 6 ends at 0xFF12, the byte options_from_reg checks first.
    const UCHAR* straps = image.straps_724;
    for (USHORT i = 0; i < 7; i++) {
        cr_wr_reg(cr, USHORT(REG_STRAP_COPY + i), 0xFF, straps[i]);
        TAV_TRACE(TAV_DBG_CHIP, "Save 0x%x: 0x%x\n", REG_STRAP_COPY + i, straps[i]);
    }
    const ULONG first = bytes_le(image.straps_724, 4);
    if (cr_wr_cfg32(cr, CFG_STRAP_COPY_1, 0xFFFFFFFF, first) != 0)
        return KC31_FAIL(cr);
    TAV_TRACE(TAV_DBG_CHIP, "Save 0x818~0x81B: 0x%x\n", first);
    const ULONG second = bytes_le(image.straps_814, 3);
    // The mask covers three byte lanes, leaving configuration byte 0x81F as it was.
    if (cr_wr_cfg32(cr, CFG_STRAP_COPY_2, 0x00FFFFFF, second) != 0)
        return KC31_FAIL(cr);
    TAV_TRACE(TAV_DBG_CHIP, "Save 0x81C~0x81E: 0x%x\n", second);
    return 0;
}
