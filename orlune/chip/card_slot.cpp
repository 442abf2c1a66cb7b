/*
 * Drives the slot hardware that both card engines rely on, through byte and word registers of the
 * memory BAR. A clock change sets the PLL first, then takes a source and divider from a table and
 * writes them as one word, leaving shadows in the device extension. The power and reset sequences
 * pace themselves with delay_ms, which sleeps or stalls according to the current IRQL.
 */
#include "card_slot.h"

#include "general_regs.h"
#include "../sd/sd_host.h"
#include "../frame/trace.h"

namespace {

constexpr ULONG POWER_STAGE_DELAY_MS = 20;
constexpr ULONG RESET_POLLS = 200; // 1 ms apart
constexpr ULONG STALL_STEP_US = 20;
constexpr ULONG PLL_HIGH_MHZ = 416;
constexpr ULONG PLL_LOW_MHZ = 400;
constexpr ULONG PLL_HIGH_FROM_MHZ = 208;
constexpr ULONG X2_FROM_MHZ = 60;

// Clock source and divider by the requested card clock; `divider` 0 takes the
// SD record's divider of the identification clock. 20 to 24 MHz divides the
// 400 MHz source by 20: the 150 MHz source divided by 7 gave 21.4 MHz, above the
// 20 MHz a Memory Stick's serial bus takes, and the sticks are identified (and a
// legacy stick runs) at 20 MHz.
struct clock_step {
    ULONG from_mhz;
    UCHAR source;
    UCHAR divider;
    UCHAR short_delay;
};
// Ordered by falling from_mhz, because card_set_clock takes the first step not above the request.
// The last entry, at 1, ends that search for every nonzero clock.
constexpr clock_step CLOCK_STEPS[] = {
    {208, 0xB0, 2, 1}, {194, 0x30, 2, 1}, {130, 0x30, 3, 0}, {100, 0x30, 4, 0}, {80, 0x30, 5, 0},
    {60, 0x30, 7, 0},  {50, 0x10, 1, 0},  {40, 0x30, 10, 0}, {25, 0x10, 2, 0},  {20, 0x30, 20, 0},
    {10, 0x10, 5, 0},  {5, 0x10, 10, 0},  {2, 0x00, 16, 0},  {1, 0x00, 0, 0},
};

} // namespace

ULONG card_select(fdo_pdx* pdx, UCHAR value)
{
    chip_write8(pdx->ioaddr, pq::REG_CARD_SELECT, value);
    pdx->CardSelectShadow = value;
    return 0;
}

ULONG card_err_check_device_status(fdo_pdx* pdx)
{
    if (chip_read8(pdx->ioaddr, pq::REG_CARD_DETECT_STATUS) != pq::READER_GONE)
        return 0;
    ++pdx->DeviceGoneCount;
    pdx->Rtd3FlagCopy = pdx->Rtd3CtrlFlag;
    pdx->IsRemove = 2;
    ERR_RECORD(pdx);
    TRACE("card_err_check_device_status: the reader is gone, XXXXXXXXXXXXXXXX\n");
    return 1;
}

ULONG card_power_ctrl(fdo_pdx* pdx, UCHAR bits, BOOLEAN on)
{
    // Both registers are read first, so the bits of the other slot are written back as they were.
    const UCHAR power = chip_read8(pdx->ioaddr, pq::REG_SLOT_POWER);
    const UCHAR output = chip_read8(pdx->ioaddr, pq::REG_SLOT_OUTPUT);
    if (on) {
        chip_write8(pdx->ioaddr, pq::REG_SLOT_POWER, static_cast<UCHAR>(power | bits));
        delay_ms(POWER_STAGE_DELAY_MS);
        chip_write8(pdx->ioaddr, pq::REG_SLOT_OUTPUT, static_cast<UCHAR>(output | bits));
    } else {
        chip_write8(pdx->ioaddr, pq::REG_SLOT_OUTPUT, static_cast<UCHAR>(output & ~bits));
        chip_write8(pdx->ioaddr, pq::REG_SLOT_POWER, static_cast<UCHAR>(power & ~bits));
    }
    return 0;
}

ULONG card_reset_ctrl(fdo_pdx* pdx, UCHAR bits)
{
    chip_write8(pdx->ioaddr, pq::REG_ENGINE_RESET, static_cast<UCHAR>(bits | pq::ENGINE_RESET_GO));
    ULONG result = 1;
    for (ULONG i = 0; i < RESET_POLLS; ++i) {
        // A removed reader reads 0xFF, so its bits never clear and the loop runs out with result
        // 1.
        if (!(chip_read8(pdx->ioaddr, pq::REG_ENGINE_RESET) & bits)) {
            result = 0;
            break;
        }
        delay_ms(1);
    }
    if (result) {
        ERR_RECORD(pdx);
        TRACE("card_reset_ctrl: %x did not clear, XXXXXXXXXXXXXXXX\n", bits);
    }
    // The reset returns the transfer registers to their defaults.
    if (pdx->bAdmaEnable)
        chip_write8(pdx->ioaddr, pq::REG_ADMA_CTRL, pq::ADMA_ENABLE);
    // These registers are restored after a timed-out reset as well.
    if (!pdx->bPageCntEnable)
        chip_write8(pdx->ioaddr, pq::REG_TRANSFER_MODE, pdx->dev_is_pq20_family ? 1 : 0);
    return result;
}

ULONG card_set_pll_clk(fdo_pdx* pdx, ULONG mhz)
{
    // Without the PLL this succeeds and writes nothing, so card_set_clock can call it for every
    // chip.
    if (!pdx->bPllEnable)
        return 0;
    const fdo_settings& ext = pdx->ext;
    const bool high = mhz == PLL_HIGH_MHZ;
    chip_write16(pdx->ioaddr, pq::REG_PLL_UPDN_CNT_INIT,
                 static_cast<USHORT>(high ? ext.uExtPllUpdnCntInitCtrl416 : ext.uExtPllUpdnCntInitCtrl400));
    chip_write8(pdx->ioaddr, pq::REG_PLL_SDM_SEL, static_cast<UCHAR>(high ? ext.uExtPllSdmSel416 : ext.uExtPllSdmSel400));
    pdx->PllClock = static_cast<USHORT>(mhz);
    return 0;
}

ULONG card_set_clock(fdo_pdx* pdx, ULONG mhz)
{
    // Returns before the PLL and the shadows change; they still describe the last nonzero clock.
    if (mhz == 0) {
        chip_write8(pdx->ioaddr, pq::REG_CARD_CLOCK_ENABLE, 0);
        return 0;
    }
    // 208 MHz is 416 divided by 2, while a request for 194 to 207 MHz runs at 400 / 2 = 200 MHz.
    card_set_pll_clk(pdx, mhz >= PLL_HIGH_FROM_MHZ ? PLL_HIGH_MHZ : PLL_LOW_MHZ);
    const clock_step* step = &CLOCK_STEPS[0];
    while (mhz < step->from_mhz)
        ++step;
    // Only the 1 MHz step has divider 0, so pdx->sd must exist before the identification clock is
    // requested.
    const ULONG divider = step->divider ? step->divider : pdx->sd->ext.uSdExtMinClockDiv;
    // 40 MHz takes source 0x30 and divider 10: 0x30 | 9 << 8 | 1 = 0x0931.
    USHORT value = static_cast<USHORT>(step->source | ((divider - 1) << 8) | pq::CLK_SELECT_ON);
    chip_write8(pdx->ioaddr, pq::REG_CLOCK_SHORT_DELAY, step->short_delay);
    if (pdx->dev_is_pq20_family && pdx->ext.uExtX2Mode && mhz >= X2_FROM_MHZ)
        value |= pq::CLK_SELECT_X2;
    // The cast keeps the source and the flags; the divider from the high byte has its own shadow.
    pdx->ClockSelectShadow = static_cast<UCHAR>(value);
    pdx->ClockDividerShadow = static_cast<UCHAR>(divider);
    pdx->ClockMhzShadow = static_cast<USHORT>(mhz);
    chip_write16(pdx->ioaddr, pq::REG_CARD_CLK_SELECT, value);
    TRACE("card_set_clock: %u MHz, CARD_CLK_SELECT %x\n", static_cast<unsigned>(mhz),
          chip_read16(pdx->ioaddr, pq::REG_CARD_CLK_SELECT));
    return 0;
}

void delay_ms(ULONG n)
{
    if (n == 0)
        return;
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        LARGE_INTEGER interval;
        // Negative means relative time, in units of 100 ns: 20 ms is -200000.
        interval.QuadPart = -static_cast<LONGLONG>(n) * 10000;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
        return;
    }
    const ULONG ms = n < DISPATCH_DELAY_MAX_MS ? n : DISPATCH_DELAY_MAX_MS;
    // One millisecond is 50 stalls of 20 us, so the 10 ms cap makes 500.
    for (ULONG i = 0; i < ms * (1000 / STALL_STEP_US); ++i)
        KeStallExecutionProcessor(STALL_STEP_US);
}

void delay_us(ULONG n)
{
    if (n == 0)
        return;
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        LARGE_INTEGER interval;
        // One microsecond is 10 units, but the sleep ends on a clock tick, so a short wait can
        // last much longer than asked.
        interval.QuadPart = -static_cast<LONGLONG>(n) * 10;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
        return;
    }
    for (ULONG i = 0; i < n / STALL_STEP_US; ++i)
        KeStallExecutionProcessor(STALL_STEP_US);
    // The remainder of the division: 50 us is two stalls of 20 and one of 10.
    KeStallExecutionProcessor(n % STALL_STEP_US);
}
