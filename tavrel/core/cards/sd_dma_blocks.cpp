// The data phase of a multi-block command that is not a media read or write (the relayed
// content-protection transfers, the extension registers' CMD58/CMD59), by DMA on the
// legacy SD engine through a bounce buffer.
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "core/tr_pcie.h"
#include "sd_modes.h"
#include "sd_protocol.h"

namespace {

constexpr ULONG BLOCK = 512;

} // namespace

UCHAR sd_relay_width_code(const sd_card* sd)
{
    if (sd->sd_lock_status & SD_LOCK_1BIT)
        return 0;
    if (mmc_in_mode(sd->sd_type, SD_TYPE_MMC_8BIT))
        return 2;
    if (sd_is_mmc(sd->sd_type) && !mmc_in_mode(sd->sd_type, SD_TYPE_MMC_4BIT))
        return 0;
    return 1;
}

int sd_dma_blocks(cr* cr, card* card, PVOID bounce, ULONG length, bool write, const sd_dma_read* read,
                  ULONG timeout_ms)
{
    const sd_card* sd = sd_block(card);
    const ULONG blocks = length / BLOCK;
    transport* tr = cr->tr;
    tr_pcie_init_cmd(tr);
    if (!write) {
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_CMD0, 0xFF, UCHAR(read->index | 0x40));
        for (int i = 0; i < 4; i++)
            tr_pcie_add_cmd(tr, HOST_CMD_WRITE, USHORT(SD_REG_CMD0 + 1 + i), 0xFF, UCHAR(read->arg >> (24 - 8 * i)));
    }
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_BYTE_CNT_L, 0xFF, 0x00);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_BYTE_CNT_H, 0xFF, 0x02);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_BLOCK_CNT_L, 0xFF, UCHAR(blocks));
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_BLOCK_CNT_H, 0xFF, UCHAR(blocks >> 8));
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_DATA_SOURCE, 0x01, 0x00);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_CFG1, 0x03, sd_relay_width_code(sd));
    // As the block reads and writes: a write's data phase has no response, only the
    // card's CRC status.
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_CFG2, 0xFF, write ? (sd_is_uhs1(sd->sd_type) ? 0x84 : 0xA4) : read->cfg2);
    cr_fill_dma_cmd(cr, length, 32, write ? TR_TO_CARD : TR_FROM_CARD);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_TRANSFER, 0xFF, write ? 0x81 : 0x8E);
    tr_pcie_add_cmd(tr, HOST_CMD_CHECK, SD_REG_TRANSFER, 0x40, 0x40);
    tr_pcie_send_cmd_no_wait(tr);
    return tr_pcie_transfer_data(tr, TR_CARD_SD, bounce, length, 0, write ? TR_TO_CARD : TR_FROM_CARD, timeout_ms);
}
