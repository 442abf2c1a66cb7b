// The chip's ping-pong buffer (SRAM at 0xFA00), read and written byte by byte through
// register batches of up to 256 words in the host command buffer.
#include "cr.h"
#include "cr_regs.h"
#include "tr_pcie.h"

namespace {

constexpr USHORT PPBUF_BASE = 0xFA00;
constexpr ULONG PPBUF_BLOCK = HOST_CMD_MAX_WORDS;
constexpr ULONG PPBUF_BATCH_TIMEOUT_MS = 250;

// Runs the batches of one transfer; `read` copies each block's read-back out.
int ppbuf_batches(cr* cr, UCHAR* out, const UCHAR* data, ULONG length)
{
    transport* tr = cr->tr;
    for (ULONG done = 0; done < length;) {
        const ULONG n = length - done < PPBUF_BLOCK ? length - done : PPBUF_BLOCK;
        tr_pcie_init_cmd(tr);
        for (ULONG i = 0; i < n; i++) {
            const USHORT addr = USHORT(PPBUF_BASE + done + i);
            if (out != nullptr)
                tr_pcie_add_cmd(tr, HOST_CMD_READ, addr, 0, 0);
            else
                tr_pcie_add_cmd(tr, HOST_CMD_WRITE, addr, 0xFF, data[done + i]);
        }
        if (tr_pcie_send_cmd(tr, TR_CARD_CORE, PPBUF_BATCH_TIMEOUT_MS) < 0) {
            CR_FAIL(cr);
            return CR_FAIL_STEP;
        }
        // The value of read entry i lands at command-buffer byte i + 1.
        if (out != nullptr)
            RtlCopyMemory(out + done, tr_pcie(tr)->cmd_buf + 1, n);
        done += n;
    }
    return 0;
}

// A transfer beyond the buffer's end would reach the chip registers that follow it
// (0xFC00 holds the power-down bits), so it is refused before any batch.
bool fits(cr* cr, ULONG length)
{
    if (length <= CR_PPBUF_SIZE)
        return true;
    CR_FAIL(cr);
    return false;
}

} // namespace

int cr_common_read_ppbuf(cr* cr, UCHAR* out, ULONG length)
{
    if (out == nullptr) {
        CR_FAIL(cr);
        return CR_NO_BUFFER;
    }
    return fits(cr, length) ? ppbuf_batches(cr, out, nullptr, length) : CR_FAIL_STEP;
}

int cr_common_write_ppbuf(cr* cr, const UCHAR* data, ULONG length)
{
    if (data == nullptr) {
        CR_FAIL(cr);
        return CR_NO_BUFFER;
    }
    return fits(cr, length) ? ppbuf_batches(cr, nullptr, data, length) : CR_FAIL_STEP;
}

int cr_read_ppbuf(cr* cr, UCHAR* out, ULONG length)
{
    if (cr->ops != nullptr && cr->ops->read_ppbuf != nullptr)
        return cr->ops->read_ppbuf(cr, out, length);
    return cr_common_read_ppbuf(cr, out, length);
}

int cr_write_ppbuf(cr* cr, const UCHAR* data, ULONG length)
{
    if (cr->ops != nullptr && cr->ops->write_ppbuf != nullptr)
        return cr->ops->write_ppbuf(cr, data, length);
    return cr_common_write_ppbuf(cr, data, length);
}
