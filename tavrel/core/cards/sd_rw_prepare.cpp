// Preparing a legacy read or write: the block counters, then a new CMD18 or CMD25 left
// open for the next sequential request, or the continuation of the one that is open. The
// batches start without waiting; the DMA transfer that follows waits for both.
#include <ids/kc_chips.h>

#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "core/scsi.h"
#include "core/scsi_layer.h"
#include "core/tr_pcie.h"
#include "frame/trace.h"
#include "sd_modes.h"
#include "sd_protocol.h"

namespace {

// SD_CFG2 of a data transfer: the UHS-I modes skip the extra CRC-status wait.
UCHAR cfg2_for(ULONG t, UCHAR uhs, UCHAR other) { return sd_is_uhs1(t) ? uhs : other; }

// DMA set-up, transfer mode, end check; started without waiting.
void start_data_batch(cr* cr, ULONG count, int direction, UCHAR cfg2, UCHAR mode, bool fresh)
{
    transport* tr = cr->tr;
    if (fresh)
        tr_pcie_init_cmd(tr);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_CFG2, 0xFF, cfg2);
    cr_fill_dma_cmd(cr, count * 512, 32, direction);
    // kc51 marks a read in its DMA configuration (cleared after the transfer, sd_rw).
    if (direction == TR_FROM_CARD && sd_chip_is(cr, ids::KC51_DEVICE_ID))
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_DMA_CFG, KC51_DMA_CFG_READ, KC51_DMA_CFG_READ);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_TRANSFER, 0xFF, mode);
    tr_pcie_add_cmd(tr, HOST_CMD_CHECK, SD_REG_TRANSFER, 0x40, 0x40);
    tr_pcie_send_cmd_no_wait(tr);
}

// The block counters and the data path of the transfer; one batch, 200 ms. ADMA3 chains
// carry their own counts.
int sd_prepare_rw_base(cr* cr, card* card, ULONG count)
{
    if (cr->adma3_active)
        return 0;
    transport* tr = cr->tr;
    tr_pcie_init_cmd(tr);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_BYTE_CNT_L, 0xFF, 0x00);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_BYTE_CNT_H, 0xFF, 0x02);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_BLOCK_CNT_L, 0xFF, UCHAR(count));
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_BLOCK_CNT_H, 0xFF, UCHAR(count >> 8));
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_DATA_SOURCE, 0x01, 0x00);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_CFG1, 0x03, sd_data_width_code(sd_block(card)->sd_type));
    return tr_pcie_send_cmd(tr, TR_CARD_SD, 200);
}

int decode(srb* srb, ULONGLONG* lba, ULONG* count) { return scsi_get_lba_and_len(srb, lba, count); }

// The modes in which a short ADMA3 transfer closes itself: UHS-II, SD high speed and the
// UHS-I modes, MMC high speed, DDR52 and HS200.
bool sd_fast_mode(ULONG t)
{
    if (sd_is_mmc(t))
        return (t & (SD_TYPE_MMC_HS26 | SD_TYPE_MMC_HS52 | SD_TYPE_MMC_DDR52 | SD_TYPE_MMC_HS200)) != 0;
    return sd_is_uhs2(t) || (t & (SD_TYPE_HS | SD_TYPE_SDR50 | SD_TYPE_DDR50 | SD_TYPE_SDR104 | SD_TYPE_DDR200)) != 0;
}

} // namespace

int sd_comm_prepare_read(card* card, srb* srb)
{
    cr* cr = sd_cr(card);
    sd_card* sd = sd_block(card);
    ULONGLONG lba = 0;
    ULONG count = 0;
    const int decoded = decode(srb, &lba, &count);
    if (decoded != 0)
        return decoded;
    if (sd_address_extension(card, lba) != 0) {
        card->rw_retry = 1;
        return 1;
    }
    TAV_TRACE(TAV_DBG_SD, "SD/MMC CMD %d\n", 18);
    transport* tr = cr->tr;
    tr_pcie_init_cmd(tr);
    const ULONG arg = sd_address_arg(sd, lba);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_CMD0, 0xFF, 0x52);
    for (int i = 0; i < 4; i++)
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, USHORT(SD_REG_CMD0 + 1 + i), 0xFF, UCHAR(arg >> (24 - 8 * i)));
    start_data_batch(cr, count, TR_FROM_CARD, cfg2_for(sd->sd_type, 0x01, 0x21), 0x8E, false);
    return 0;
}

int sd_comm_prepare_write(card* card, srb* srb)
{
    cr* cr = sd_cr(card);
    sd_card* sd = sd_block(card);
    ULONGLONG lba = 0;
    ULONG count = 0;
    const int decoded = decode(srb, &lba, &count);
    if (decoded != 0)
        return decoded;
    if (sd_wait_data_buf_ready(cr, card) != 0) {
        card->rw_retry = 1;
        sd->sd_err_flag |= SD_ERR_TIMEOUT;
        return 1;
    }
    if (sd_address_extension(card, lba) != 0 || sd_write_multi_cmd(card, sd_address_arg(sd, lba)) != 0) {
        card->rw_retry = 1;
        return 1;
    }
    start_data_batch(cr, count, TR_TO_CARD, cfg2_for(sd->sd_type, 0x84, 0xA4), 0x81, true);
    return 0;
}

int sd_comm_prepare_rw_sequential(card* card, srb* srb)
{
    ULONGLONG lba = 0;
    ULONG count = 0;
    const int decoded = decode(srb, &lba, &count);
    if (decoded != 0)
        return decoded;
    const bool read = srb->data_dir == DATA_FROM_DEVICE;
    start_data_batch(sd_cr(card), count, read ? TR_FROM_CARD : TR_TO_CARD,
                     cfg2_for(sd_block(card)->sd_type, 0x84, 0xA4), read ? 0x85 : 0x81, true);
    return 0;
}

int sd_prepare_legacy_rw(card* card, srb* srb)
{
    cr* cr = sd_cr(card);
    sd_card* sd = sd_block(card);
    ULONGLONG lba = 0;
    ULONG count = 0;
    int result = decode(srb, &lba, &count);
    if (result == 0)
        result = sd_prepare_rw_base(cr, card, count);
    if (result != 0) {
        sd_clear_error(cr);
        card->rw_retry = 1;
        sd->sd_err_flag |= SD_ERR_TIMEOUT;
        return result;
    }
    const sd_ops_prot* ops = cr->sd_ops_prot;
    if (sd->seq_state == SD_SEQ_LEGACY)
        return ops != nullptr && ops->prepare_rw_sequential != nullptr ? ops->prepare_rw_sequential(card, srb)
                                                                       : sd_comm_prepare_rw_sequential(card, srb);
    // The transfer form: a multi-block command left open for the next sequential request,
    // unless ADMA3 carries it and the card runs a fast mode with at most 64 blocks; then
    // the chain closes it itself (with CMD23 for a DDR200 card when sdCtrl asks).
    if (!cr->adma3_active || count > 64 || cr->option.sd_d3_cd_en || !sd_fast_mode(sd->sd_type))
        sd->seq_state = SD_SEQ_LEGACY;
    else if ((cr->option.sdCtrl & 0x1000) && sd_in_mode(sd->sd_type, SD_TYPE_DDR200))
        cr->adma3_cmd23_pending = 1;
    else
        cr->adma3_rw_flags |= 2;
    if (srb->data_dir == DATA_FROM_DEVICE)
        return ops != nullptr && ops->prepare_read != nullptr ? ops->prepare_read(card, srb)
                                                              : sd_comm_prepare_read(card, srb);
    return ops != nullptr && ops->prepare_write != nullptr ? ops->prepare_write(card, srb)
                                                           : sd_comm_prepare_write(card, srb);
}
