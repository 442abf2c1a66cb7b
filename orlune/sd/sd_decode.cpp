// Decoding of the CSD: speed, command classes, block sizes, capacity and the
// write-protect bits, and the card type by capacity.
#include "../frame/pdx.h"
#include "../pnp/pnp_pdo.h"
#include "sd_card.h"
#include "../frame/trace.h"

namespace {

// TRAN_SPEED and TAAC of the physical layer standards, scaled by 10.
constexpr ULONG kRateUnit[8] = {10000, 100000, 1000000, 10000000, 0, 0, 0, 0};
constexpr ULONG kTimeUnit[8] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
// Each entry is ten times the real factor, so 25 stands for 2.5; code 0 is reserved and makes the
// whole product 0.
constexpr UCHAR kMultiplier[16] = {0, 10, 12, 13, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 70, 80};

constexpr ULONG SD_CAPACITY_MAX_SD = 0x400000;   // blocks: 2 GiB
constexpr ULONG SD_CAPACITY_MAX_SDHC = 0x4000000; // blocks: 32 GiB
constexpr ULONG CMDCLASS_SWITCH = 1u << 10;

// The fields version 1 structures share.
void decode_v1(mmc_csd* csd, const ULONG* r)
{
    // The +9 rounds the division up. Unit code 6 with multiplier code 1 gives (1000000 * 10 + 9) /
    // 10 = 1000000 ns; unit code 0 with multiplier code 2 gives (12 + 9) / 10 = 2 ns for 1.2.
    csd->tacc_ns = (kTimeUnit[sd_unstuff_bits(r, 112, 3)] * kMultiplier[sd_unstuff_bits(r, 115, 4)] + 9) / 10;
    csd->tacc_clks = static_cast<USHORT>(sd_unstuff_bits(r, 104, 8) * 100);
    csd->read_blkbits = sd_unstuff_bits(r, 80, 4);
    csd->read_partial = sd_unstuff_bits(r, 79, 1);
    csd->write_misalign = sd_unstuff_bits(r, 78, 1);
    csd->read_misalign = sd_unstuff_bits(r, 77, 1);
    csd->r2w_factor = sd_unstuff_bits(r, 26, 3);
    csd->write_blkbits = sd_unstuff_bits(r, 22, 4);
    csd->write_partial = sd_unstuff_bits(r, 21, 1);
    const ULONG m = sd_unstuff_bits(r, 62, 12);
    const ULONG e = sd_unstuff_bits(r, 47, 3);
    TRACE("m: %x, e: %x\n", m, e);
    // Block lengths below 512 bytes count as 512, since the unsigned subtraction would otherwise
    // wrap to a huge shift.
    const ULONG blkbits = csd->read_blkbits >= 9 ? csd->read_blkbits - 9 : 0;
    // The result is in 512-byte blocks. With m = 4095, e = 7 and read_blkbits = 10 it is (4096 <<
    // 9) << 1 = 0x400000 blocks, exactly SD_CAPACITY_MAX_SD.
    csd->capacity = ((m + 1) << (e + 2)) << blkbits;
}

void decode_speed(mmc_csd* csd, const ULONG* r)
{
    // Dividing by 1000 leaves kHz: unit code 2 and multiplier code 6 give 25 * 1000000 / 1000 =
    // 25000. Reserved unit codes 4 to 7 give 0.
    csd->max_dtr = kMultiplier[sd_unstuff_bits(r, 99, 4)] * kRateUnit[sd_unstuff_bits(r, 96, 3)] / 1000;
    csd->cmdclass = static_cast<USHORT>(sd_unstuff_bits(r, 84, 12));
}

} // namespace

// Takes `width` bits (1 to 32) whose lowest is bit `start` of the 128-bit register; word 0 holds
// bits 127..96, so the word index runs backwards.
ULONG sd_unstuff_bits(const ULONG* resp, ULONG start, ULONG width)
{
    const ULONG mask = (width < 32 ? (1u << width) : 0u) - 1;
    const LONG off = 3 - static_cast<LONG>(start / 32);
    const ULONG shift = start & 31;
    ULONG res = resp[off] >> shift;
    // A field may cross into the next higher word. Start 62, width 12: the shift is 30 in resp[2],
    // which yields two bits, and resp[1] << 2 supplies the other ten.
    if (width + shift > 32)
        res |= resp[off - 1] << ((32 - shift) % 32);
    return res & mask;
}

// Needs card.type and raw_csd filled in first. An unknown SD structure returns SD_ERR_INVALID
// before any CSD field or card_type changes.
ULONG sd_decode_csd(sd_host* sd)
{
    mmc_card& card = sd->scard;
    mmc_csd* csd = &card.csd;
    const ULONG* r = card.raw_csd;
    TRACE("%08x %08x %08x %08x\n", r[0], r[1], r[2], r[3]);
    const ULONG structure = sd_unstuff_bits(r, 126, 2);
    if (card.type == MMC_TYPE_SD) {
        TRACE("SD card: csd_struct: %x\n", structure);
        switch (structure) {
        case 0:
        case 3:
            TRACE("Sd 1.1 card .............\n");
            decode_speed(csd, r);
            decode_v1(csd, r);
            break;
        case 1:
            TRACE("Block-addressed SDHC card .............\n");
            card.state |= MMC_STATE_BLOCKADDR;
            csd->tacc_ns = 0;
            csd->tacc_clks = 0;
            decode_speed(csd, r);
            // This layout counts in units of 512 KiB, or 1024 blocks: a field of 15159 gives 15160
            // << 10 = 15523840 blocks, traced as 7580 MB.
            csd->capacity = (sd_unstuff_bits(r, 48, 22) + 1) << 10;
            csd->r2w_factor = 2;
            csd->read_blkbits = csd->write_blkbits = 9;
            csd->read_partial = csd->read_misalign = csd->write_partial = csd->write_misalign = 0;
            break;
        default:
            ERR_RECORD(sd->pdx);
            TRACE("csd_struct: %x, XXXXXXXXXXXXXXXX\n", structure);
            return SD_ERR_INVALID;
        }
    } else {
        TRACE("MMC card: csd_struct: %x\n", structure);
        csd->mmca_vsn = static_cast<UCHAR>(sd_unstuff_bits(r, 122, 4));
        TRACE("csd->mmca_vsn: %x\n", csd->mmca_vsn);
        decode_speed(csd, r);
        decode_v1(csd, r);
        csd->perm_write_protect = sd_unstuff_bits(r, 13, 1);
        csd->temp_write_protect = sd_unstuff_bits(r, 12, 1);
    }
    TRACE("csd->tacc_ns: %u, csd->tacc_clks: %u\n", static_cast<unsigned>(csd->tacc_ns), csd->tacc_clks);
    TRACE("csd->max_dtr: %u, csd->cmdclass: %x\n", static_cast<unsigned>(csd->max_dtr), csd->cmdclass);
    TRACE("csd->capacity: 0x%x blocks, %u blocks, %u MB\n", csd->capacity, static_cast<unsigned>(csd->capacity),
          static_cast<unsigned>(csd->capacity / 2048));
    // A nonzero sd_err_init_clk replaces the card's own rate; the trace above still shows the
    // decoded one.
    if (sd->sd_err_init_clk) {
        TRACE("sd->sd_err_init_clk: (%u)\n", static_cast<unsigned>(sd->sd_err_init_clk));
        csd->max_dtr = sd->sd_err_init_clk;
    }
    // Both limits are inclusive, so exactly 0x400000 blocks is still CARD_TYPE_SD. For an MMC card
    // card_type keeps its former value.
    if (card.type == MMC_TYPE_SD)
        sd->card_type = csd->capacity <= SD_CAPACITY_MAX_SD     ? CARD_TYPE_SD
                        : csd->capacity <= SD_CAPACITY_MAX_SDHC ? CARD_TYPE_SDHC
                                                                : CARD_TYPE_SDXC;
    return 0;
}

// Meaningful only after sd_decode_csd has filled cmdclass; bit 10 is the class of the switch
// command, CMD6.
bool sd_card_has_switch_class(const sd_host* sd) { return sd->scard.csd.cmdclass & CMDCLASS_SWITCH; }
