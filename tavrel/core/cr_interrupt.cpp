// Interrupt pre-decoding and card interrupts (device level), the start-up card check and
// the over-current defaults.
#include "cards/ms.h"
#include "cards/sd.h"
#include "cm.h"
#include "cr.h"
#include "cr_events.h"
#include "cr_pm.h"
#include "cr_regs.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "ids/kc_chips.h"
#include "io/polling.h"
#include "transport.h"

namespace {

// Leaves register work for the next polling pass and wakes the polling thread for it.
void defer(cr* cr, LONG work)
{
    InterlockedOr(&cr->deferred_work, work);
    cr_wakeup_polling_thread(cr);
}

} // namespace

// Runs at device level: only host registers, the atomic words and int_reg are touched.
// Leaving SS is a state store; the link's step out of L1 (configuration writes) and the
// kc51 GPIO2 recovery (the register port) belong to the polling thread
// (cr_run_deferred_interrupt_work).
int cr_pre_handle_interrupt(cr* cr)
{
    if (cr->option.ss_en) {
        cr->ss_counter = 0;
        if (cr->tavx_stat == TAVX_STAT_SS) {
            cr_set_stat(cr, TAVX_STAT_RUN);
            defer(cr, CR_DEFER_L1_EXIT);
        }
    }
    const ULONG enable = cr_host_read(cr, HOST_BIER);
    cr->int_reg = cr_host_read(cr, HOST_BIPR);
    if (cr->option.bipr_write_back) {
        cr_host_write(cr, HOST_BIPR, cr->int_reg);
        KeMemoryBarrier();
    }
    if (cr->device_id == ids::KC51_DEVICE_ID && cr->int_reg != 0xFFFFFFFF && (cr->int_reg & BIPR_GPIO2_ERROR)) {
        TAV_TRACE(TAV_DBG_ISR, "Error INT GPIO2 Trigger!!\n");
        TAV_TRACE(TAV_DBG_ISR, "Error!! cr->int_reg = 0x%x, int_enable = 0x%x\n", cr->int_reg, enable);
        defer(cr, CR_DEFER_GPIO2_RECOVERY);
    }
    const ULONG after = cr_host_read(cr, HOST_BIPR);
    if (after != 0xFFFFFFFF && (after & cr->int_enable) != 0) {
        TAV_TRACE(TAV_DBG_ISR, "before clear cr->int_reg = 0x%x, int_enable = 0x%x\n", cr->int_reg, enable);
        cr_host_write(cr, HOST_BIER, 0);
        KeMemoryBarrier();
        cr_host_write(cr, HOST_BIER, cr->int_enable);
        KeMemoryBarrier();
        TAV_TRACE(TAV_DBG_ISR, "after clear  cr->int_reg = 0x%x, int_enable = 0x%x\n", after, cr->int_enable);
    }
    if ((cr->int_reg & enable) != 0 && cr->int_reg != 0xFFFFFFFF) {
        cr->int_reg &= enable | 0x7FFFFF;
        return 0;
    }
    TAV_TRACE(TAV_DBG_ISR, "cr->int_reg = 0x%x, int_enable = 0x%x\n", cr->int_reg, enable);
    return 1;
}

int cr_process_card_interrupt(cr* cr)
{
    if (cr->option.dev_flags & DEV_FLAG_IGNORE_CARD_INT)
        return 0;
    const ULONG r = cr->int_reg;
    if (!(r & (BIPR_SD_CHANGE | BIPR_MS_CHANGE | BIPR_SD_NO_CD)))
        return 0;
    if (cr->tavx_stat == TAVX_STAT_SS)
        cr_set_stat(cr, TAVX_STAT_RUN);
    cr_wakeup_polling_thread(cr);
    if (r & BIPR_SD_CHANGE) {
        if (r & BIPR_SD_PRESENT) {
            TAV_TRACE(TAV_DBG_ISR, "Insert SD\n");
            tav_set_bit(CARD_CLASS_SD, &cr->need_reset);
        } else {
            TAV_TRACE(TAV_DBG_ISR, "Remove SD\n");
            tav_set_bit(CARD_CLASS_SD, &cr->removed);
            tav_clear_bit(CARD_CLASS_SD, &cr->need_reset);
        }
    }
    if (r & BIPR_SD_NO_CD) {
        TAV_TRACE(TAV_DBG_ISR, "Insert SD without CD\n");
        tav_set_bit(CARD_CLASS_SD, &cr->need_reset);
        defer(cr, CR_DEFER_SD_NO_CD);
    }
    if (r & BIPR_MS_CHANGE) {
        if (r & BIPR_MS_PRESENT) {
            TAV_TRACE(TAV_DBG_ISR, "Insert MS\n");
            tav_set_bit(CARD_CLASS_MS, &cr->need_reset);
        } else {
            TAV_TRACE(TAV_DBG_ISR, "Remove MS\n");
            tav_set_bit(CARD_CLASS_MS, &cr->removed);
            tav_clear_bit(CARD_CLASS_MS, &cr->need_reset);
        }
    }
    return 0;
}

int cr_process_ocp_interrupt(cr* cr)
{
    if (!cr->option.ocp_en)
        return 0;
    // Only ever raised here; the polling pass takes it down (cr_take_ocp_event), so an
    // interrupt without over-current leaves a pending one standing.
    if (!(cr->int_reg & BIPR_OVER_CURRENT))
        return 0;
    InterlockedExchange(&cr->ocp_event, LONG(BIPR_OVER_CURRENT));
    cr_wakeup_polling_thread(cr);
    return 0;
}

// First step of every polling pass, with the I/O token held: the register work that
// interrupts asked for since the last pass.
void cr_run_deferred_interrupt_work(cr* cr)
{
    const LONG work = InterlockedExchange(&cr->deferred_work, 0);
    if (work & CR_DEFER_L1_EXIT)
        cr_delink_l1_exit(cr);
    if (work & CR_DEFER_GPIO2_RECOVERY) {
        // Pulse the GPIO2 error latch (IC version 0: 0xFC1F; later versions: 0xFC1A/0xFC1B).
        if (cr->ic_version == 0) {
            cr_wr_reg(cr, 0xFC1F, 0x12, 0x10);
            cr_wr_reg(cr, 0xFC1F, 0x12, 0x12);
            cr_wr_reg(cr, 0xFC1F, 0x12, 0x10);
        } else {
            cr_wr_reg(cr, 0xFC1B, 0x04, 0x04);
            cr_wr_reg(cr, 0xFC1A, 0x04, 0x04);
            cr_wr_reg(cr, 0xFC1B, 0x04, 0x00);
            cr_wr_reg(cr, 0xFC1A, 0x04, 0x00);
        }
    }
    if (work & CR_DEFER_SD_NO_CD) {
        // The card is run without card detect: D3 card detect off, slot power told so.
        cr_wr_reg(cr, 0xFD88, 0x80, 0x00);
        cr_wr_reg(cr, REG_CARD_PWR_CTL, 0x40, 0x40);
    }
}

int cr_check_card_in_init(cr* cr)
{
    if (cr->option.dev_flags & DEV_FLAG_IGNORE_CARD_INT)
        return 0;
    cr->need_reset = 0;
    cr->int_reg = cr_host_read(cr, HOST_BIPR);
    if (cr->int_reg & BIPR_SD_PRESENT)
        tav_set_bit(CARD_CLASS_SD, &cr->need_reset);
    if (cr->int_reg & BIPR_MS_PRESENT)
        tav_set_bit(CARD_CLASS_MS, &cr->need_reset);
    if (cr->int_reg & (BIPR_SD_PRESENT | BIPR_MS_PRESENT))
        cr_wr_reg(cr, 0xFC11, 0x80, 0x80);
    TAV_TRACE(TAV_DBG_INFO, "need_reset:%#lx\n", cr->need_reset);
    if (cr->pm_event & (1 << PM_EVENT_RTD3)) {
        CM_FOR_EACH_CARD(cr->cm, c) {
            if (!(cr->cm->group.card_mask & (1u << c->class_id)))
                continue;
            TAV_TRACE(TAV_DBG_INFO, "card %d flag is %#x\n", c->class_id, c->flags);
            if ((c->flags & CARD_INSERTED) && !tav_test_bit(ULONG(c->class_id), &cr->need_reset)) {
                tav_set_bit(ULONG(c->class_id), &cr->removed);
                tav_delay_ms(200);
            }
        }
        cr->int_reg = cr_host_read(cr, HOST_BIPR);
    }
    if (cr->option.bipr_write_back)
        cr_host_write(cr, HOST_BIPR, cr->int_reg);
    return 0;
}

#define OCP_SLOT(slot) (cr->ops != nullptr && cr->ops->slot != nullptr)

void cr_get_ocp_stat(cr* cr, UCHAR* status)
{
    if (OCP_SLOT(get_ocp_stat))
        cr->ops->get_ocp_stat(cr, status);
    else
        cr_rd_reg(cr, 0xFD6E, status);
}

int cr_check_ocp(cr* cr)
{
    if (OCP_SLOT(check_ocp))
        return cr->ops->check_ocp(cr);
    UCHAR s = 0;
    cr_get_ocp_stat(cr, &s);
    if (!(s & 0x06))
        return 0;
    card* sd = cm_get_card(cr->cm, CARD_CLASS_SD);
    if (sd != nullptr)
        sd->fallback_flags |= 0x10;
    TAV_TRACE(TAV_DBG_SD, "OCP! OCPSTAT:%#x\n", s);
    return 1;
}

int cr_clear_ocp_stat(cr* cr)
{
    if (OCP_SLOT(clear_ocp_stat))
        return cr->ops->clear_ocp_stat(cr);
    cr_wr_reg(cr, 0xFD6A, 0x03, 0x03);
    tav_stall_us(10);
    cr_wr_reg(cr, 0xFD6A, 0x03, 0x00);
    return 0;
}

void cr_enable_ocp(cr* cr)
{
    if (OCP_SLOT(enable_ocp))
        cr->ops->enable_ocp(cr);
    else
        cr_wr_reg(cr, 0xFD6A, 0xFF, 0x0C);
}

void cr_disable_ocp(cr* cr)
{
    if (OCP_SLOT(disable_ocp))
        cr->ops->disable_ocp(cr);
    else
        cr_wr_reg(cr, 0xFD6A, 0x0C, 0);
}

void cr_init_ocp(cr* cr)
{
    if (OCP_SLOT(init_ocp)) {
        cr->ops->init_ocp(cr);
        return;
    }
    if (!cr->option.ocp_en) {
        cr_wr_reg(cr, 0xFC00, 0x02, 0x02);
        return;
    }
    cr_wr_reg(cr, 0xFC00, 0x02, 0);
    cr_wr_reg(cr, 0xFD6B, 0x07, 5);
    cr_wr_reg(cr, 0xFD6D, 0x07, cr->option.sd_400mA_ocp_thd);
    cr_wr_reg(cr, 0xFD6C, 0x0F, cr->ocp_glitch);
    cr_enable_ocp(cr);
}

// Once per polling pass. Step 1 switches the first card of the list (the SD card on every
// chip) off through its protocol; step 3 cuts the outputs and power of every inserted card.
// The status bits of both slots count (1-2 SD, 5-6 Memory Stick): an over-current of the
// Memory Stick slot is handled as one of the SD slot, never left drawing current. A chip
// without the Memory Stick slot never sets bits 5-6.
void cr_comm_process_ocp(cr* cr) { cr_process_ocp_mask(cr, OCP_STAT_SD | OCP_STAT_MS); }

// The pending flag is taken down in one exchange before the status is read: an
// over-current whose interrupt comes after that raises it again for the next pass, where
// a clear after the read would drop it.
bool cr_take_ocp_event(cr* cr) { return InterlockedExchange(&cr->ocp_event, 0) != 0; }

void cr_process_ocp_mask(cr* cr, UCHAR over_current)
{
    if (!cr->option.ocp_en)
        return;
    if (!IsListEmpty(&cr->cm->cards) && cr_take_ocp_event(cr)) {
        card* first = CONTAINING_RECORD(cr->cm->cards.Flink, card, link);
        cr_get_ocp_stat(cr, &cr->ocp_stat);
        if ((first->flags & CARD_INSERTED) && first->class_id == CARD_CLASS_SD)
            sd_power_off_card3v3(cr);
        else if ((first->flags & CARD_INSERTED) && first->class_id == CARD_CLASS_MS)
            ms_power_off_card3v3(cr, first);
    }
    if (cr->release_map != 0) {
        if (cr->ocp_stat & over_current)
            cr_clear_ocp_stat(cr);
        cr->ocp_stat = 0;
    }
    if (!(cr->ocp_stat & over_current))
        return;
    TAV_TRACE(TAV_DBG_CHIP, "Over current, OCPSTAT is 0x%x\n", cr->ocp_stat);
    CM_FOR_EACH_CARD(cr->cm, c) {
        if (!(c->flags & CARD_INSERTED) || c->class_id > CARD_CLASS_MS)
            continue;
        const UCHAR oe = c->class_id == CARD_CLASS_SD ? 0x04 : 0x08;
        cr_wr_reg(cr, REG_CARD_OE, oe, 0);
        card_set_flag(c, CARD_OVER_CURRENT);
        cr_poweroff_card(cr);
    }
}

// With `dev_flags` POLLING_OCP_EN, an over-current of a ready card is also found without
// its interrupt (the chip's interrupt may sleep in the power-saving states): the status
// read here is what cr_comm_process_ocp acts on.
void cr_polling_ocp(cr* cr)
{
    if (cr->tavx_stat != TAVX_STAT_IDLE && cr->tavx_stat != TAVX_STAT_SS)
        return;
    if (!cm_any_card_flag(cr->cm, CARD_READY) || !(cr->option.dev_flags & DEV_FLAG_POLLING_OCP_EN))
        return;
    UCHAR status = 0;
    cr_get_ocp_stat(cr, &status);
    if (status & (OCP_STAT_SD | OCP_STAT_MS))
        cr->ocp_stat = status;
    tav_delay_ms(1);
}
