// kc51's autoload space: a plain header, or (with the efuse path strapped) a copy of the
// efuse, which holds a ready-made autoload image, made once per loss of power.
#include "autoload.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "kc51_chip.h"

namespace {

constexpr UCHAR EFUSE_READ = 0x80;
constexpr UCHAR EFUSE_BUSY = 0x80;
constexpr UCHAR EFUSE_HDR_COUNT = 0x0F;
constexpr UCHAR EFUSE_HDR_IDS = 0x10;
constexpr UCHAR EFUSE_COPIED = 0x08; // 0xFF78 bit 3: copied since the chip lost power
constexpr UCHAR EFUSE_POWER = 0x03;
constexpr UCHAR EFUSE_POR_ON = 0x04, EFUSE_POR_OFF = 0x08;
// The 4-bit entry count keeps the copy below the runtime-D3 scratch registers.
constexpr USHORT KC51_SCRATCH_FIRST = 0xFF51;
static_assert(AUTOLOAD_ENTRIES + 4 * EFUSE_HDR_COUNT <= KC51_SCRATCH_FIRST, "efuse entries stay below the scratch");

// Efuse word n (bytes 2n and 2n + 1). A busy bit that never clears leaves the word 0 and
// is traced: an unreadable efuse must not become autoload entries.
USHORT efuse_word(cr* cr, UCHAR n, bool* ok)
{
    cr_wr_reg(cr, KC51_REG_EFUSE_INDEX, 0x3F, n);
    cr_wr_reg(cr, KC51_REG_EFUSE_CTL, 0xC0, EFUSE_READ);
    for (ULONG i = 0; i < CR_PORT_POLLS; i++) {
        UCHAR ctl = 0;
        if (cr_rd_reg(cr, KC51_REG_EFUSE_CTL, &ctl) != 0)
            break;
        if (!(ctl & EFUSE_BUSY)) {
            UCHAR lo = 0, hi = 0;
            cr_rd_reg(cr, KC51_REG_EFUSE_DATA_LO, &lo);
            cr_rd_reg(cr, KC51_REG_EFUSE_DATA_HI, &hi);
            return USHORT(hi << 8 | lo);
        }
    }
    TAV_TRACE(TAV_DBG_ERROR, "efuse word %u not readable\n", n);
    *ok = false;
    return 0;
}

void write_word(cr* cr, USHORT reg, USHORT word)
{
    cr_wr_reg(cr, reg, 0xFF, UCHAR(word));
    cr_wr_reg(cr, USHORT(reg + 1), 0xFF, UCHAR(word >> 8));
}

// The efuse image into the autoload space; the header is written last and only when
// every word was read, so a failed read leaves no half image marked valid.
void kc51_store_content_from_efuse(cr* cr)
{
    cr_wr_reg(cr, KC51_REG_EFUSE_PWR, 0x0C, EFUSE_POR_ON);
    tav_stall_us(1);
    TAV_TRACE(TAV_DBG_CHIP, "Enable efuse por!\n");
    TAV_TRACE(TAV_DBG_CHIP, "save efuse to autoload\n");
    bool ok = true;
    const UCHAR header = UCHAR(efuse_word(cr, 0, &ok));
    const ULONG count = header & EFUSE_HDR_COUNT;
    const bool ids = (header & EFUSE_HDR_IDS) != 0;
    if (ok && ids) {
        write_word(cr, 0xFF04, efuse_word(cr, 2, &ok));
        write_word(cr, 0xFF06, efuse_word(cr, 3, &ok));
    } else if (ok) {
        autoload_write_subsystem_ids(cr);
    }
    const UCHAR first = ids ? 4 : 2;
    for (ULONG i = 0; ok && i < 2 * count; i++)
        write_word(cr, USHORT(AUTOLOAD_ENTRIES + 2 * i), efuse_word(cr, UCHAR(first + i), &ok));
    if (ok)
        cr_wr_reg(cr, AUTOLOAD_HEADER, 0xFF, UCHAR(count | AUTOLOAD_VALID));
    cr_wr_reg(cr, KC51_REG_EFUSE_PWR, 0x0C, EFUSE_POR_OFF);
    TAV_TRACE(TAV_DBG_CHIP, "Disable efuse por!\n");
}

// The efuse path: copied unless 0xFF78 bit 3 says that was done since power was lost.
void efuse_step(cr* cr)
{
    UCHAR pwr = 0;
    cr_rd_reg(cr, KC51_REG_EFUSE_PWR, &pwr);
    if (pwr & EFUSE_COPIED)
        return;
    cr_wr_reg(cr, KC51_REG_EFUSE_PWR, EFUSE_POWER, EFUSE_POWER);
    TAV_TRACE(TAV_DBG_CHIP, "Power ON efuse!\n");
    tav_stall_us(1000);
    kc51_store_content_from_efuse(cr);
}

} // namespace

void kc51_save_content_to_autoload_space(cr* cr) { autoload_header_or_efuse(cr, efuse_step); }
