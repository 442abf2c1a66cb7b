// Vendor commands that read or write chip registers, PHY registers, the chip's
// configuration space and host registers, and the DMA test. Every offset and count is
// bounded to what exists; the host window's command and DMA registers are never written.
#include "vendor.h"

#include "cr.h"
#include "cr_regs.h"
#include "frame/kernel_helpers.h"
#include "frame/pci_config.h"
#include "frame/trace.h"
#include "scsi_layer.h"
#include "tr_pcie.h"

namespace {

constexpr ULONG CHIP_REG_FIRST = 0xC000;
constexpr ULONG CHIP_REG_END = 0x10000;
constexpr ULONG PHY_REG_END = 0x100;
constexpr ULONG CFG_SPACE_END = 0x1000;
// Byte 3 of the configuration commands: the access goes through the operating system.
constexpr UCHAR CFG_THROUGH_SYSTEM = 0x08;
constexpr ULONG HOST_WINDOW_END = HOST_TASK_CTRL + 4;

ULONG cut(ULONG count, const srb* srb) { return count < srb->request_bufflen ? count : srb->request_bufflen; }

// A zeroed work buffer of `count` bytes; NULL (and the failure location) for 0 or no pool.
PUCHAR work_buffer(cr* cr, ULONG count)
{
    PUCHAR buffer = count != 0 ? static_cast<PUCHAR>(tav_alloc_pool_zeroed(LONG(count))) : nullptr;
    if (buffer == nullptr)
        CR_FAIL(cr);
    return buffer;
}

// Reads `count` bytes from the chip with `read` (false on a failed access) into a zeroed
// work buffer and sends them; a failed access sets the read-error sense, recorded at the
// caller's `line` and `function`.
template <typename Read>
int reply_from_chip(cr* cr, srb* srb, ULONG count, ULONG line, PCSTR function, Read read)
{
    PUCHAR buffer = work_buffer(cr, count);
    if (buffer == nullptr)
        return SCSI_FAIL_NO_SENSE;
    int result = SCSI_OK;
    if (read(buffer))
        scsi_send_reply(buffer, count, srb);
    else
        result = vendor_fail(cr, srb, SENSE_READ_ERROR, line, function, __FILE__);
    tav_free_pool(buffer);
    return result;
}

// Takes `count` bytes from the request and hands them to `write` (false on a failed
// access); a failed access sets the write-error sense at the caller's location.
template <typename Write>
int write_to_chip(cr* cr, srb* srb, ULONG count, ULONG line, PCSTR function, Write write)
{
    PUCHAR buffer = work_buffer(cr, count);
    if (buffer == nullptr)
        return SCSI_FAIL_NO_SENSE;
    scsi_stor_get_xfer_buf(buffer, count, srb);
    const int result = write(buffer) ? SCSI_OK : vendor_fail(cr, srb, SENSE_WRITE_ERROR, line, function, __FILE__);
    tav_free_pool(buffer);
    return result;
}

// Host registers a tool may write: none that moves data or commands by DMA.
bool host_reg_writable(ULONG offset)
{
    return offset == HOST_REG_PORT || offset == HOST_BIPR || offset == HOST_BIER || offset == 0x1C;
}

} // namespace

int scsi_common_rd_mem(cr* cr, srb* srb)
{
    const ULONG addr = scsi_be16(srb->cmnd + 2);
    const ULONG count = scsi_be16(srb->cmnd + 4);
    if (addr < CHIP_REG_FIRST || count > CHIP_REG_END - addr)
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    return reply_from_chip(cr, srb, count, __LINE__, __func__, [&](PUCHAR buffer) {
        for (ULONG i = 0; i < count; i++)
            if (cr_rd_reg(cr, USHORT(addr + i), buffer + i) != 0)
                return false;
        return true;
    });
}

int scsi_common_wr_mem(cr* cr, srb* srb)
{
    const ULONG addr = scsi_be16(srb->cmnd + 2);
    const ULONG count = cut(scsi_be16(srb->cmnd + 4), srb);
    if (addr < CHIP_REG_FIRST || count > CHIP_REG_END - addr)
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    return write_to_chip(cr, srb, count, __LINE__, __func__, [&](const UCHAR* buffer) {
        for (ULONG i = 0; i < count; i++)
            if (cr_wr_reg(cr, USHORT(addr + i), 0xFF, buffer[i]) != 0)
                return false;
        return true;
    });
}

int scsi_common_rd_phy_reg(cr* cr, srb* srb)
{
    const ULONG first = scsi_be16(srb->cmnd + 4);
    const ULONG count = scsi_be16(srb->cmnd + 6) & ~1u;
    if (count == 0)
        return SCSI_OK;
    if (first >= PHY_REG_END || count / 2 > PHY_REG_END - first)
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    return reply_from_chip(cr, srb, count, __LINE__, __func__, [&](PUCHAR buffer) {
        for (ULONG i = 0; i < count / 2; i++) {
            USHORT value = 0;
            if (cr_rd_phy16(cr, UCHAR(first + i), &value) != 0)
                return false;
            buffer[2 * i] = UCHAR(value >> 8);
            buffer[2 * i + 1] = UCHAR(value);
        }
        return true;
    });
}

int scsi_common_wr_phy_reg(cr* cr, srb* srb)
{
    const ULONG first = scsi_be16(srb->cmnd + 4);
    const ULONG count = cut(scsi_be16(srb->cmnd + 6) & ~1u, srb) & ~1u;
    if (count == 0)
        return SCSI_OK;
    if (first >= PHY_REG_END || count / 2 > PHY_REG_END - first)
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    return write_to_chip(cr, srb, count, __LINE__, __func__, [&](const UCHAR* buffer) {
        for (ULONG i = 0; i < count / 2; i++)
            if (cr_wr_phy16(cr, UCHAR(first + i), USHORT(buffer[2 * i] << 8 | buffer[2 * i + 1])) != 0)
                return false;
        return true;
    });
}

// Configuration bytes of function 0: through the chip's configuration window, or with
// byte 3 bit 3 one byte at a time through the operating system's configuration access.
int scsi_common_rd_cfg_byte(cr* cr, srb* srb)
{
    const UCHAR* c = srb->cmnd;
    const ULONG addr = scsi_be16(c + 4);
    const ULONG count = scsi_be16(c + 6);
    tav_trace(TAV_DBG_SCSI, "%s: func = %d, addr = 0x%x, len = %d\n", __func__, c[3] & 7, addr, count);
    if ((c[3] & 7) != 0 || addr >= CFG_SPACE_END || count > CFG_SPACE_END - addr)
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    if (c[3] & CFG_THROUGH_SYSTEM) {
        return reply_from_chip(cr, srb, count, __LINE__, __func__, [&](PUCHAR buffer) {
            for (ULONG i = 0; i < count; i++)
                if (cr_read_config_byte(cr, addr + i, buffer + i) < 0)
                    return false;
            return true;
        });
    }
    return reply_from_chip(cr, srb, count, __LINE__, __func__,
                           [&](PUCHAR buffer) { return cr_rd_cfg_seq(cr, USHORT(addr), buffer, count) == 0; });
}

// Writes go through the chip's window only: byte 3 bit 3 (the operating system's access)
// is refused, as raw configuration writes through the bus driver could move the BARs or
// turn bus mastering off behind the system.
int scsi_common_wr_cfg_byte(cr* cr, srb* srb)
{
    const UCHAR* c = srb->cmnd;
    const ULONG addr = scsi_be16(c + 4);
    const ULONG count = cut(scsi_be16(c + 6), srb);
    tav_trace(TAV_DBG_SCSI, "%s: func = %d, addr = 0x%x\n", __func__, c[3] & 7, addr);
    if ((c[3] & 7) != 0 || (c[3] & CFG_THROUGH_SYSTEM) || addr >= CFG_SPACE_END || count > CFG_SPACE_END - addr)
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    return write_to_chip(cr, srb, count, __LINE__, __func__,
                         [&](const UCHAR* buffer) { return cr_wr_cfg_seq(cr, USHORT(addr), buffer, count) == 0; });
}

int scsi_common_rd_host_reg(cr* cr, srb* srb)
{
    const ULONG offset = srb->cmnd[4] & ~3u;
    if (offset >= HOST_WINDOW_END || cr->tr == nullptr)
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    const ULONG value = tr_pcie_host_read(cr->tr, offset);
    tav_trace(TAV_DBG_SCSI, "Host register (0x%x): 0x%x\n", offset, value);
    UCHAR reply[4];
    scsi_put_be32(reply, value);
    scsi_send_reply(reply, sizeof(reply), srb);
    return SCSI_OK;
}

int scsi_common_wr_host_reg(cr* cr, srb* srb)
{
    const ULONG offset = srb->cmnd[4] & ~3u;
    if (!host_reg_writable(offset) || srb->request_bufflen < 4 || cr->tr == nullptr)
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    UCHAR data[4] = {};
    scsi_stor_get_xfer_buf(data, sizeof(data), srb);
    tr_pcie_host_write(cr->tr, offset, scsi_be32(data));
    return SCSI_OK;
}

int scsi_common_dma_rb(cr* cr, srb* srb)
{
    tav_trace(TAV_DBG_SCSI, srb->data_dir == 2 ? "Read from device\n" : "Write to device\n");
    const ULONG requested = scsi_be16(srb->cmnd + 4);
    const ULONG length = requested < (srb->request_bufflen & 0xFFFF) ? requested : (srb->request_bufflen & 0xFFFF);
    const int result = tr_pcie_transfer_data(cr->tr, TR_CARD_CORE, srb->request_buffer, length, 0, srb->data_dir, 1000);
    if (result == 0) {
        srb->resid = LONG(srb->request_bufflen - length);
        return SCSI_OK;
    }
    return VENDOR_FAIL(cr, srb, srb->data_dir == 2 ? SENSE_READ_ERROR : SENSE_WRITE_ERROR);
}

int scsi_common_set_chip_mode(cr* cr, srb* srb)
{
    return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
}
