// UHS-II packets through the chip's UHS-II block: one host batch loads the header,
// argument and payload registers, starts the block and reads the reply back; a DCMD's
// batch starts without waiting and the transport's data transfer waits for its end.
#include <ids/kc_chips.h>

#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "core/scsi_layer.h"
#include "core/tr_pcie.h"
#include "frame/trace.h"
#include "sd40.h"
#include "sd_modes.h"
#include "sd_protocol.h"

namespace {

constexpr ULONG NATIVE_TIMEOUT_MS = 300;
constexpr ULONG EXTR_MULTI_TIMEOUT_MS = 1000;
// Byte 0 of the header carries the native flag in bit 7 and the packet type in bits 6:4, where 0
// is a CCMD and 1 a DCMD. The device ID is ORed in below them.
constexpr UCHAR HDR_NATIVE = 0x80;
constexpr UCHAR HDR_DCMD = 0x10;
constexpr UCHAR ARG_WRITE = 0x80;
// Bits 5:4 of argument byte 0 hold the payload length code that payload_length decodes.
constexpr UCHAR ARG_PLEN_SHIFT = 4;
constexpr UCHAR TMODE_LENGTH = 0x20;
constexpr UCHAR ARG_NATIVE_TMODE = 0x78; // the TMODE bits a native DCMD carries in its argument
constexpr UCHAR READY_FOR_DATA = 0x01;    // card status bit 8, in reply byte 3
constexpr UCHAR PACK_SIZE_NATIVE = 0x20;
constexpr UCHAR RSP_R1B = 0x09;

// The in-memory packet: header, argument and payload in wire order, the reply bytes of
// the batch, and how a DCMD moves its data.
struct sd40_packet {
    UCHAR header[2];
    UCHAR argument[2];
    UCHAR payload[16];
    // Filled by a successful CCMD only. The DCMD path never writes it, so there it keeps the zeros
    // of the packet's initialisation.
    UCHAR response[20];
    ULONG dma;       // non-zero: the data moves straight from and to `data`
    PUCHAR data;
    ULONG timeout_ms;
    UCHAR rsp_type;
};
// The offsets follow from the byte counts: 2 + 2 + 16 puts the reply at 20, and its 20 bytes put
// dma at 40. A field added or resized before dma trips this check.
static_assert(offsetof(sd40_packet, argument) == 2 && offsetof(sd40_packet, payload) == 4 &&
                  offsetof(sd40_packet, response) == 20 && offsetof(sd40_packet, dma) == 40,
              "sd40_packet layout");

// Decodes the length code in argument bits 5:4. An 8-byte register read has argument[0] = 0x20, so
// the index is 2 and the result 8. Code 0 means no payload.
ULONG payload_length(const sd40_packet* p)
{
    static constexpr ULONG lengths[] = {0, 4, 8, 16};
    return lengths[(p->argument[0] >> ARG_PLEN_SHIFT) & 3];
}

ULONG be32(const UCHAR* b) { return ULONG(b[0]) << 24 | ULONG(b[1]) << 16 | ULONG(b[2]) << 8 | b[3]; }
// Inverse of be32: 0x00010200 is stored as 00 01 02 00, the order in which add_word later takes
// the bytes.
void put_be32(UCHAR* b, ULONG v)
{
    for (int i = 0; i < 4; i++)
        b[i] = UCHAR(v >> (24 - 8 * i));
}

bool native_packet(const sd40_packet* p) { return (p->header[0] & HDR_NATIVE) != 0; }

// The data length of a DCMD: an SD-TRAN DCMD carries it after the SD argument (payload
// bytes 4-7), a native DCMD in its last payload word (bytes 12-15). The DMA set-up and the
// data move take the same length.
ULONG dcmd_length(const sd40_packet* p) { return be32(p->payload + (native_packet(p) ? 12 : 4)); }

bool kc51(cr* cr) { return sd_chip_is(cr, ids::KC51_DEVICE_ID); }

// Appends to the batch being built and touches no register yet, so tr_pcie_init_cmd must have run
// first. Only the bits in the mask are meant to change.
void add(transport* tr, USHORT addr, UCHAR mask, UCHAR value) { tr_pcie_add_cmd(tr, HOST_CMD_WRITE, addr, mask, value); }
void add_read(transport* tr, USHORT addr) { tr_pcie_add_cmd(tr, HOST_CMD_READ, addr, 0, 0); }

// Four bytes, most significant first, into a payload word whose least significant byte
// is at `lsb`.
void add_word(transport* tr, USHORT lsb, const UCHAR* bytes)
{
    // bytes[0] goes to lsb + 3 and bytes[3] to lsb, so the packet's big-endian word ends up with
    // its least significant byte at the lowest address.
    for (int i = 0; i < 4; i++)
        add(tr, USHORT(lsb + 3 - i), 0xFF, bytes[i]);
}

// Has to follow every register load of the batch, because the write of SD40_TRAN_START launches
// whatever the header, argument and payload registers hold. The check then holds the batch until
// the END bit is set, so reads queued after it see the reply.
void add_start(transport* tr)
{
    add(tr, SD40_TRAN, 0xFF, SD40_TRAN_START);
    tr_pcie_add_cmd(tr, HOST_CMD_CHECK, SD40_TRAN, SD40_TRAN_END, SD40_TRAN_END);
}

void add_cmd_4_native_ccmd(cr* cr, const sd40_packet* p)
{
    transport* tr = cr->tr;
    tr_pcie_init_cmd(tr);
    add(tr, SD40_HDR, 0xFF, p->header[0]);
    add(tr, SD40_HDR + 1, 0xFF, p->header[1]);
    add(tr, SD40_ARG0, 0xFF, p->argument[0]);
    add(tr, SD40_ARG1, 0xFF, p->argument[1]);
    const ULONG n = payload_length(p);
    // The payload registers are loaded for a write only. A write with length code 0 still loads
    // one word, taken from the packet's payload bytes 0-3.
    if (p->argument[0] & ARG_WRITE) {
        // Right-aligned: the last payload word is DW0.
        const ULONG words = n ? n / 4 : 1;
        // With n = 8 there are two words: payload bytes 0-3 go to DW0 + 4 and bytes 4-7 to DW0.
        // With n = 4 the single word goes to DW0.
        for (ULONG w = 0; w < words; w++)
            add_word(tr, USHORT(SD40_PLD_DW0 + 4 * (words - 1 - w)), p->payload + 4 * w);
    }
    add_start(tr);
    // The reply payload, always at least four bytes, in wire order.
    const ULONG reads = n > 4 ? n : 4;
    // Reads downwards from the highest address, so the first byte fetched is the first on the
    // wire. For n = 8 the addresses run from SD40_RXPLD + 7 to SD40_RXPLD.
    for (ULONG i = 0; i < reads; i++)
        add_read(tr, USHORT(SD40_RXPLD + reads - 1 - i));
}

// The SD command's own argument bytes go to ARG2 and ARG3 here, whereas a native packet uses ARG0
// and ARG1.
void add_cmd_4_sdtran_ccmd(cr* cr, const sd40_packet* p)
{
    transport* tr = cr->tr;
    tr_pcie_init_cmd(tr);
    add(tr, SD40_HDR, 0xFF, p->header[0]);
    add(tr, SD40_HDR + 1, 0xFF, p->header[1]);
    // Sets the length code in bits 5:4 to 1, four bytes, which is the size of the 32-bit SD
    // argument loaded into DW0 below.
    add(tr, SD40_ARG0, 0x30, 0x10);
    add(tr, SD40_ARG2, 0xFF, p->argument[0]);
    add(tr, SD40_ARG3, 0xFF, p->argument[1]);
    add_word(tr, SD40_PLD_DW0, p->payload);
    add_start(tr);
    sd40_add_sdtran_reply_reads(tr);
}

// Spreads a number over four registers with its low byte at the lowest address: 0x0123 blocks
// gives 0x23 at lsb, 0x01 at lsb + 1 and zeros above. It takes a value where add_word takes
// big-endian bytes.
void add_blocks(transport* tr, USHORT lsb, ULONG blocks)
{
    add(tr, lsb, 0xFF, UCHAR(blocks));
    add(tr, USHORT(lsb + 1), 0xFF, UCHAR(blocks >> 8));
    add(tr, USHORT(lsb + 2), 0xFF, UCHAR(blocks >> 16));
    add(tr, USHORT(lsb + 3), 0xFF, UCHAR(blocks >> 24));
}

void add_cmd_4_native_dcmd(cr* cr, const sd40_packet* p)
{
    transport* tr = cr->tr;
    tr_pcie_init_cmd(tr);
    add(tr, SD40_HDR, 0xFF, p->header[0]);
    add(tr, SD40_HDR + 1, 0xFF, p->header[1]);
    // The mask lets only the direction bit through to ARG0. The TMODE bits of the same byte go to
    // ARG2 below.
    add(tr, SD40_ARG0, ARG_WRITE, p->argument[0]);
    TAV_TRACE(TAV_DBG_SD, "Native DCMD\n");
    add(tr, SD40_ARG1, 0xFF, p->argument[1]);
    add(tr, SD40_ARG2, ARG_NATIVE_TMODE, p->argument[0]);
    add_word(tr, SD40_PLD_DW0, p->payload);
    add_word(tr, SD40_PLD_DW1, p->payload + 4);
    cr_fill_dma_cmd(cr, dcmd_length(p), PACK_SIZE_NATIVE, (p->argument[0] & ARG_WRITE) ? TR_TO_CARD : TR_FROM_CARD);
    add_start(tr);
}

// The DMA set-up must be in the batch before the start, and its length must equal the one
// sd40_send_dcmd_packet hands to the data transfer. Both come from dcmd_length, so change the
// length in the packet and not in one of the users.
void add_cmd_4_sdtran_dcmd(cr* cr, card* card, const sd40_packet* p)
{
    transport* tr = cr->tr;
    const UCHAR pack = sd40_get_tmod(card, sd_block(card)->n_fcu);
    tr_pcie_init_cmd(tr);
    add(tr, SD40_HDR, 0xFF, p->header[0]);
    add(tr, SD40_HDR + 1, 0xFF, p->header[1]);
    add(tr, SD40_ARG0, 0x80, p->argument[0]);
    add(tr, SD40_ARG2, 0xFF, p->argument[0]);
    add(tr, SD40_ARG3, 0xFF, p->argument[1]);
    add_word(tr, SD40_PLD_DW0, p->payload);
    const ULONG length = dcmd_length(p);
    // Rounds up, so a 64-byte transfer counts as one block and 1024 bytes as two.
    const ULONG blocks = length / 512 + ((length % 512) ? 1 : 0);
    // In length mode the packet itself tells the card how much will move, so the block count goes
    // into the second payload word.
    if (p->argument[0] & TMODE_LENGTH) {
        add_blocks(tr, SD40_PLD_DW1, blocks);
        sd40_add_block_length(cr, 512);
    } else {
        // Without length mode a transfer that is no multiple of 512 is sent as a block of its own
        // size: 64 bytes give block length 64 and count 1. The count goes to SD40_TLEN and the
        // payload's length word is zeroed, so the packet announces no length to the card.
        sd40_add_block_length(cr, (length % 512) ? length : 512);
        add_blocks(tr, SD40_TLEN, blocks);
        add_blocks(tr, SD40_PLD_DW1, 0);
    }
    cr_fill_dma_cmd(cr, length, pack, (p->argument[0] & ARG_WRITE) ? TR_TO_CARD : TR_FROM_CARD);
    add_start(tr);
}

int sd40_send_ccmd_packet(card* card, sd40_packet* p)
{
    cr* cr = sd_cr(card);
    sd_card* sd = sd_block(card);
    // Each packet starts with clean error bits. A caller that sends further packets during
    // recovery must save the bits it still needs and OR them back afterwards.
    sd->sd_err_flag = 0;
    const bool native = native_packet(p);
    // Busy detection is switched on only for an SD-TRAN command with an R1b reply, and must be set
    // before the batch starts the block.
    if (!native && p->rsp_type == RSP_R1B)
        sd_wr_reg_field(cr, SD40_BUSY_CTL, SD40_BUSY_MASK, SD40_BUSY_R1B);
    if (native)
        add_cmd_4_native_ccmd(cr, p);
    else
        add_cmd_4_sdtran_ccmd(cr, p);
    const int result = tr_pcie_send_cmd(cr->tr, TR_CARD_CORE, p->timeout_ms);
    // Undone before the result is looked at, so a failed command does not leave busy detection on
    // for the next packet.
    if (!native)
        sd_wr_reg_field(cr, SD40_BUSY_CTL, SD40_BUSY_MASK, 0);
    if (result == 0) {
        // The register reads start one entry into the command buffer, which puts the first byte
        // read at response[0]. For SD-TRAN that is the echoed index.
        RtlCopyMemory(p->response, tr_pcie(cr->tr)->cmd_buf + 1, sizeof(p->response));
        return 0;
    }
    // Records the cause in the card's error bits and resets the block. Its own return value is
    // dropped, and the caller gets the transport's code.
    process_error_4_ccmd(card, result);
    CR_FAIL(cr);
    return result;
}

// The data phase of a DCMD whose data is not moved in place: through a DMA bounce
// buffer of the transfer's length.
int sd40_transfer_dcmd_data(card* card, sd40_packet* p)
{
    cr* cr = sd_cr(card);
    const ULONG length = dcmd_length(p);
    const bool write = p->argument[0] & ARG_WRITE;
    PUCHAR bounce = static_cast<PUCHAR>(tr_pcie_alloc_dma_buf(cr, length));
    if (bounce == nullptr)
        return TR_NO_MEMORY;
    // A packet sent without a data buffer writes zeros rather than whatever the bounce
    // buffer held.
    if (write && p->data != nullptr)
        RtlCopyMemory(bounce, p->data, length);
    else if (write)
        RtlZeroMemory(bounce, length);
    const int result = tr_pcie_transfer_data(cr->tr, TR_CARD_SD, bounce, length, 1, write ? TR_TO_CARD : TR_FROM_CARD,
                                             p->timeout_ms);
    // The caller's buffer is written only after a successful read, so a failed one leaves it as it
    // was. A read without a buffer still moves the data and drops it.
    if (result == 0 && !write && p->data != nullptr)
        RtlCopyMemory(p->data, bounce, length);
    tr_pcie_free_dma_buf(cr, bounce);
    return result;
}

int sd40_send_dcmd_packet(card* card, sd40_packet* p)
{
    cr* cr = sd_cr(card);
    sd_block(card)->sd_err_flag = 0;
    const ULONG length = dcmd_length(p);
    // Any length that is no multiple of 512 needs bit 3 of REG_DMA_CFG during the transfer: 64
    // bytes set it, 1024 do not. The bit is cleared again below under the same condition.
    const bool partial = (length & 0x1FF) != 0;
    if (partial)
        sd_wr_reg_field(cr, REG_DMA_CFG, 0x08, 0x08);
    sd_wr_reg_field(cr, SD40_BUSY_CTL, SD40_BUSY_MASK, SD40_BUSY_DATA);
    if (native_packet(p))
        add_cmd_4_native_dcmd(cr, p);
    else
        add_cmd_4_sdtran_dcmd(cr, card, p);
    // Waiting here would stall, since the END bit the batch checks for belongs to a packet whose
    // data has yet to move. The transfer call below moves it.
    tr_pcie_send_cmd_no_wait(cr->tr);
    const bool write = p->argument[0] & ARG_WRITE;
    // With dma set the transport works on p->data directly, so that pointer must be valid for the
    // whole length. Otherwise the bounce buffer path is used, which also accepts a null pointer.
    const int result = p->dma ? tr_pcie_transfer_data(cr->tr, TR_CARD_SD, p->data, length, 1,
                                                      write ? TR_TO_CARD : TR_FROM_CARD, p->timeout_ms)
                              : sd40_transfer_dcmd_data(card, p);
    // From here to the partial-block bit the clean-up runs whatever the result was, so the next
    // packet finds the ring buffer control, busy detection and DMA configuration in their idle
    // setting.
    sd_wr_reg_field(cr, REG_RBCTL, 0x80, 0x80);
    if (kc51(cr))
        sd_wr_reg_field(cr, SD40_KC51_ENGINE_RESET, SD40_KC51_ENGINES, SD40_KC51_ENGINES);
    sd_wr_reg_field(cr, SD40_BUSY_CTL, SD40_BUSY_MASK, 0);
    if (partial)
        sd_wr_reg_field(cr, REG_DMA_CFG, 0x08, 0x00);
    if (result < 0)
        dump_all_sd40_register(cr);
    return result;
}

int sd40_send(card* card, sd40_packet* p)
{
    // Masking with 7 drops the native flag, so both packet kinds share the dispatch: 0x90 >> 4 is
    // 9, and 9 & 7 is 1, a DCMD. Other types return -1 with nothing sent.
    switch ((p->header[0] >> 4) & 7) {
    case 0:
        return sd40_send_ccmd_packet(card, p);
    case 1:
        return sd40_send_dcmd_packet(card, p);
    default:
        return -1;
    }
}

// 300 ms is a floor: a request for 100 ms waits 300, one for 1000 ms keeps its 1000.
ULONG sdtran_timeout(const sd_command* request)
{
    return request->timeout_ms > NATIVE_TIMEOUT_MS ? request->timeout_ms : NATIVE_TIMEOUT_MS;
}

// Builds the argument from the direction in bit 15, the length code in bits 13:12 and the register
// in bits 7:0. An 8-byte write is thus 0xA000 | reg. Lengths other than 4, 8 and 16 have no code
// and fail before a packet is sent.
int cfg_access(card* card, USHORT reg, UCHAR* buffer, ULONG length, USHORT rw)
{
    USHORT plen;
    switch (length) {
    case 4: plen = 0x1000; break;
    case 8: plen = 0x2000; break;
    case 16: plen = 0x3000; break;
    default: return -1;
    }
    const sd_card* sd = sd_block(card);
    return sd40_send_packet(card, USHORT((sd->sd40_dev_id | HDR_NATIVE) << 8 | sd->sd40.hdr1),
                            USHORT(rw | plen | (reg & 0xFF)), buffer);
}

} // namespace

void sd40_add_sdtran_reply_reads(transport* tr)
{
    // The echoed index, then the reply word by word (word 0 at DW0).
    add_read(tr, SD40_RX_ARG1);
    // Within a word the highest address is read first: SD40_RXPLD + 3, 2, 1, 0, then 7, 6, 5, 4.
    // After the index byte the caller therefore finds each word most significant byte first.
    for (USHORT w = 0; w < 4; w++)
        for (USHORT b = 0; b < 4; b++)
            add_read(tr, USHORT(SD40_RXPLD + 4 * w + 3 - b));
}

// The payload buffer works in both directions: it supplies the data of a write and receives the
// reply of a read or a write. It may be null, and must otherwise hold the length coded in the
// argument.
int sd40_send_packet(card* card, USHORT header, USHORT argument, UCHAR* payload)
{
    sd40_packet p = {};
    p.header[0] = UCHAR(header >> 8);
    p.header[1] = UCHAR(header);
    p.argument[0] = UCHAR(argument >> 8);
    p.argument[1] = UCHAR(argument);
    p.timeout_ms = NATIVE_TIMEOUT_MS;
    const ULONG n = payload_length(&p);
    if ((p.argument[0] & ARG_WRITE) && n != 0 && payload != nullptr)
        RtlCopyMemory(p.payload, payload, n);
    const int result = sd40_send(card, &p);
    // Also runs after a failure. The response is then still zero, so the caller's buffer is
    // cleared and keeps no stale data.
    if (n != 0 && payload != nullptr)
        RtlCopyMemory(payload, p.response, n);
    return result;
}

int sd40_read_cfg_reg(card* card, USHORT reg, UCHAR* buffer, ULONG length)
{
    return cfg_access(card, reg, buffer, length, 0);
}

int sd40_write_cfg_reg(card* card, USHORT reg, const UCHAR* buffer, ULONG length)
{
    // A private copy is needed because sd40_send_packet stores the reply in the buffer it is
    // given, and the caller's is const. A length above 16 skips the copy and is then refused by
    // cfg_access.
    UCHAR copy[16] = {};
    if (length <= sizeof copy)
        RtlCopyMemory(copy, buffer, length);
    return cfg_access(card, reg, copy, length, 0x8000);
}

int sd40_send_sdtran_ccmd(cr* cr, card* card, sd_command* request)
{
    sd_card* sd = sd_block(card);
    sd40_packet p = {};
    p.header[0] = sd->sd40_dev_id;
    p.header[1] = sd->sd40.hdr1;
    // The index fills bits 5:0 and bit 6 marks an application command: ACMD41 becomes 0x29 | 0x40
    // = 0x69.
    p.argument[1] = UCHAR((request->cmd_idx & 0x3F) | ((request->flags & SD_CMD_APP) ? 0x40 : 0));
    put_be32(p.payload, request->arg);
    p.timeout_ms = sdtran_timeout(request);
    p.rsp_type = request->rsp_type;
    TAV_TRACE(TAV_DBG_SD, "sd_commad:cmd->arg:%x\n", request->arg);
    TAV_TRACE(TAV_DBG_SD, "%x %x %x %x\n", p.payload[0], p.payload[1], p.payload[2], p.payload[3]);
    const int result = sd40_send_ccmd_packet(card, &p);
    if (result != 0)
        return sd40_process_sdtran_ccmd_error(card, result);
    // The legacy response layout: byte 0 the index, then the reply words.
    RtlZeroMemory(request->rsp, sizeof(request->rsp));
    RtlCopyMemory(request->rsp, p.response, sizeof(p.response));
    if (kc51(cr)) {
        TAV_TRACE(TAV_DBG_SD, "Response:%x %x %x %x\n", p.response[0], p.response[1], p.response[2], p.response[3]);
        // After the index in byte 0, bytes 1-4 hold the card status from bit 31 down, so byte 3 is
        // bits 15:8 and its bit 0 is status bit 8.
        sd->ready_for_data = p.response[3] & READY_FOR_DATA;
    }
    return 0;
}

int sd40_send_sdtran_dcmd(card* card, sd_command* request)
{
    cr* cr = sd_cr(card);
    sd_card* sd = sd_block(card);
    const ULONG index = request->cmd_idx & 0x3F;
    const bool app = request->flags & SD_CMD_APP;
    const bool read = request->data_dir != 0;
    sd40_packet p = {};
    p.header[0] = UCHAR(sd->sd40_dev_id | HDR_DCMD);
    p.header[1] = sd->sd40.hdr1;
    // Only CMD18 and CMD25 use length mode and the current duplex setting. Every other data
    // command, an application command with index 18 or 25 included, carries just its direction.
    if ((index == 18 || index == 25) && !app)
        p.argument[0] = UCHAR(sd->sd40_duplex | (read ? 0x20 : 0xA0));
    else
        p.argument[0] = read ? 0 : ARG_WRITE;
    p.argument[1] = UCHAR(index + (app ? 0x40 : 0));
    // The length is the request's whole data; the legacy fields give it per block.
    const ULONG length = request->byte_cnt * (request->blk_cnt ? request->blk_cnt : 1);
    put_be32(p.payload, request->arg);
    // Must stay at payload byte 4, where dcmd_length looks for the length of an SD-TRAN packet.
    put_be32(p.payload + 4, length);
    // p.dma stays zero, so the data goes through the bounce buffer and the request's buffer needs
    // no DMA mapping.
    p.data = request->buf;
    p.timeout_ms = sdtran_timeout(request);
    TAV_TRACE(TAV_DBG_SD, "arg:%x bytes:%d\n", request->arg, length);
    // The data land in the caller's buffer only up to what it holds.
    if (request->buf != nullptr && request->buf_len < length) {
        CR_FAIL(cr);
        return -1;
    }
    const int result = sd40_send_dcmd_packet(card, &p);
    // The DCMD path leaves the packet's response at zero, so this clears the reply bytes of the
    // request on success and failure alike.
    RtlCopyMemory(request->rsp, p.response, sizeof(p.response));
    return result;
}

// The low nine bits of arg are the unit count minus one. A value of 3 means 4 units: 2048 bytes,
// or 131072 with bit 26 set. The caller's buffer must hold that much, as no size is passed to
// check it against.
int sd40_extr_multi_cmd(cr* cr, card* card, ULONG arg, PVOID data, bool write)
{
    sd_card* sd = sd_block(card);
    // The extension registers' multi-block argument: units of 512 bytes or of 32 KiB.
    const ULONG length = ((arg & 0x1FF) + 1) * ((arg & (1u << 26)) ? 32768 : 512);
    sd40_packet p = {};
    p.header[0] = UCHAR(sd->sd40_dev_id | HDR_DCMD);
    p.header[1] = sd->sd40.hdr1;
    // Length mode: the packet carries the real length, and the card ends the transfer
    // when it has moved.
    p.argument[0] = UCHAR(sd->sd40_duplex | TMODE_LENGTH | (write ? ARG_WRITE : 0));
    p.argument[1] = UCHAR(write ? 59 : 58);
    put_be32(p.payload, arg);
    put_be32(p.payload + 4, length);
    // Sends the data straight from and to the caller's buffer without a bounce copy, so it must be
    // memory the transport can transfer directly.
    p.dma = 1;
    p.data = static_cast<PUCHAR>(data);
    p.timeout_ms = EXTR_MULTI_TIMEOUT_MS;
    TAV_TRACE(TAV_DBG_SD, "SD40 CMD %d arg:%x bytes:%d\n", write ? 59 : 58, arg, length);
    const int result = sd40_send(card, &p);
    if (result < 0)
        CR_FAIL(cr);
    return result;
}

// A chip's own get_tmod takes precedence, and the common table serves chips that supply none.
UCHAR sd40_get_tmod(card* card, USHORT n_fcu)
{
    cr* cr = sd_cr(card);
    if (cr->sd_ops_prot != nullptr && cr->sd_ops_prot->get_tmod != nullptr)
        return cr->sd_ops_prot->get_tmod(card, n_fcu);
    return sd40_comm_get_tmod(n_fcu);
}

// From 2 to 32 the code in bits 6:4 rises by one with each doubling, while 64 wraps to 0. Any
// other count, 0 and 1 included, gets the same pack size as a native DCMD.
UCHAR sd40_comm_get_tmod(USHORT n_fcu)
{
    switch (n_fcu) {
    case 2: return 0x30;
    case 4: return 0x40;
    case 8: return 0x50;
    case 16: return 0x60;
    case 32: return 0x70;
    case 64: return 0x00;
    default: return PACK_SIZE_NATIVE;
    }
}

// Splits a 12-bit length over two registers: 512 is 0x200, so the upper nibble of SETTING_2 gets 0
// and SETTING_3 gets 0x20. Bits above the twelfth are lost. It queues into the open batch, so call
// it between tr_pcie_init_cmd and the start.
void sd40_add_block_length(cr* cr, ULONG length)
{
    add(cr->tr, SD40_LINK_SETTING_2, 0xF0, UCHAR((length & 0x0F) << 4));
    add(cr->tr, SD40_LINK_SETTING_3, 0xFF, UCHAR(length >> 4));
}

// The type bits make it a DCMD, and the native flag is added only when the option asks for native
// reads and writes.
UCHAR sd40_rw_header(cr* cr, card* card)
{
    return UCHAR(sd_block(card)->sd40_dev_id | HDR_DCMD | ((cr->option.sd40_ctl & SD40_CTL_NATIVE_RW) ? HDR_NATIVE : 0));
}

// The results are not checked. A read that fails leaves its eight bytes zero, because
// sd40_send_packet copies back a cleared reply.
void sd40_read_settings(card* card)
{
    sd40_state& s = sd_block(card)->sd40;
    sd40_read_cfg_reg(card, SD40_CFG_GEN_SET, s.gen_settings, 8);
    sd40_read_cfg_reg(card, SD40_CFG_LINK_SET, s.link_settings, 8);
    sd40_read_cfg_reg(card, SD40_CFG_PHY_SET, s.phy_settings, 8);
}

// Only traces and sends nothing. The header comes from sd40_rw_header, and of the block count just
// the low 16 bits are shown.
void sd40_trace_data_tlp(card* card, srb* srb)
{
    cr* cr = sd_cr(card);
    sd_card* sd = sd_block(card);
    ULONGLONG lba = 0;
    ULONG count = 0;
    scsi_get_lba_and_len(srb, &lba, &count);
    TAV_TRACE(TAV_DBG_SD, "**SD40_HDR: 0x%X,0x%X\n", sd40_rw_header(cr, card), sd->sd40.hdr1);
    if (sd->tmode & TMODE_LENGTH) {
        TAV_TRACE(TAV_DBG_SD, "**SD40_ARG2(TOMD): 0x%x\n", sd->sd40_duplex | TMODE_LENGTH);
        TAV_TRACE(TAV_DBG_SD, "**SD40_PLD_DW1(len): 0x%X,0x%X\n", (count >> 8) & 0xFF, count & 0xFF);
    } else {
        TAV_TRACE(TAV_DBG_SD, "**SD40_ARG2(TOMD): 0x%x\n", sd->sd40_duplex);
        TAV_TRACE(TAV_DBG_SD, "**SD40_PLD_DW1(len): 0x0,0x0\n");
    }
    TAV_TRACE(TAV_DBG_SD, "**DMA size: 0x%X\n", sd40_get_tmod(card, sd->n_fcu));
}
