// The MagicGate relay: REPORT KEY and SEND KEY (key class 0xBE) become the
// card's MagicGate commands with their short-data or page transfers. The
// driver holds no keys and computes nothing: every byte comes from the
// application or the card.
#include "ms_host.h"
#include "ms_regs.h"
#include "../frame/pdx.h"
#include "../scsi/scsi_sense.h"
#include "../chip/card_slot.h"
#include "../frame/trace.h"

namespace {

constexpr UCHAR MG_CHALLENGE = 0x40, MG_LEAF_ID = 0x41, MG_EKB = 0x42, MG_HOST_CHALLENGE = 0x43,
                MG_RESPONSE_CHALLENGE = 0x44, MG_RESPONSE = 0x45, MG_SET_ICV = 0x46, MG_GET_ICV = 0x47;
constexpr UCHAR ERR_INVALID = 0x8D, ERR_AUTH = 0x90, ERR_ICV_READ = 0x8B, ERR_ICV_WRITE = 0x91, ERR_LEAF_ID = 0x89;
constexpr ULONG SHORT_DATA = 32, HEADER = 4, PARAMS = 8;
constexpr ULONG ICV_ENTRIES = 0x20;
constexpr ULONG ICV_PAGE_GAP_MS = 2;
constexpr ULONG EKB_TAIL = 24;

// Key formats (CDB byte 10 & 0x3F) and their data lengths.
constexpr UCHAR KF_LEAF_ID = 0x31, KF_EKB = 0x32, KF_START_AUTH = 0x33, KF_CARD_RSP = 0x34, KF_HOST_RSP = 0x35,
                KF_GET_ICV = 0x36, KF_SET_ICV = 0x37;
// Each length is the 4-byte header plus a body: 8 parameter bytes make 12, 32 response bytes make
// 36, two 512-byte pages make 1028, and two pages plus EKB_TAIL make 1052.
constexpr ULONG LEN_SHORT = 12, LEN_CARD_RSP = 36, LEN_ICV = 1028, LEN_EKB = 1052;

LONG fail(ms* ms, UCHAR code, PCSTR what)
{
    ERR_RECORD(ms->pdx);
    TRACE("MagicGate %s, XXXXXXXXXXXXXXXX\n", what);
    return scsi_error(code);
}

// A reply header: the length of the rest plus 2, big-endian, then two zeros.
void put_header(PUCHAR reply, ULONG len)
{
    // For a 12-byte reply the header is 00 0A 00 00; for 1052 bytes len - 2 is 0x041A, giving 04
    // 1A 00 00.
    reply[0] = static_cast<UCHAR>((len - 2) >> 8);
    reply[1] = static_cast<UCHAR>(len - 2);
    reply[2] = reply[3] = 0;
}

// The 32-byte short data built from the 8 parameter bytes behind the request's header.
void short_block(const UCHAR* data, ULONG at, PUCHAR block)
{
    // Zeroing first leaves the other 24 bytes defined, as all 32 go to the card. The caller keeps
    // at + PARAMS within SHORT_DATA.
    RtlZeroMemory(block, SHORT_DATA);
    RtlCopyMemory(block + at, data + HEADER, PARAMS);
}

// The card's ERR or CMDNK after the short data fails the step (a refused
// response is an authentication failure, never a success).
bool cmd_then_short(ms* ms, UCHAR cmd, BOOLEAN read, PUCHAR block)
{
    // The && order matters: the transfer runs only after an accepted command, and int_resp is
    // looked at last, when the transfer has succeeded.
    return ms_tpc_set_cmd(ms, cmd, TRUE) == 0 && msi_pro_rw_short_data_tpc(ms, read, block, SHORT_DATA) == 0 &&
           !(ms->int_resp & (MS_INT_ERR | MS_INT_CMDNK));
}

bool pages(ms* ms, BOOLEAN read, PUCHAR buffer, ULONG count)
{
    for (ULONG i = 0; i < count; ++i) {
        // The pause comes before each written page, the first included; reads go without it.
        if (!read)
            delay_ms(ICV_PAGE_GAP_MS);
        const ULONG err = read ? ms_tpc_read_page_data(ms, 0, buffer + i * MS_PAGE, MS_BUF_PIO, 1)
                               : ms_tpc_write_page_data(ms, 0, buffer + i * MS_PAGE, MS_BUF_PIO);
        // Stops at the first bad page; pages already moved stay in the buffer or on the card.
        if (err)
            return false;
    }
    return true;
}

bool icv_command(ms* ms, UCHAR cmd, ULONG entry)
{
    // The entry travels in the last parameter byte. The cast loses nothing because the relay has
    // already limited it to below ICV_ENTRIES.
    const UCHAR p[7] = {cmd, 0, 0, 0, 0, 0, static_cast<UCHAR>(entry)};
    return msi_pro_set_cmd_parameter(ms, p) == 0;
}

ULONG expected_length(UCHAR key_format)
{
    switch (key_format) {
    case KF_EKB: return LEN_EKB;
    case KF_CARD_RSP: return LEN_CARD_RSP;
    case KF_GET_ICV:
    case KF_SET_ICV: return LEN_ICV;
    // Unknown formats also get 12 here and are refused later by the switch in msi_mg_relay.
    default: return LEN_SHORT;
    }
}

} // namespace

// Returns 0 or the scsi_error value from fail. Authentication spans several calls: KF_START_AUTH
// leaves card bytes in mg_auth_rsp that a later KF_CARD_RSP puts into its reply.
LONG msi_mg_relay(ms* ms, BOOLEAN send, UCHAR key_format, PUCHAR data, ULONG len, ULONG entry)
{
    // The exact match comes before data is touched, since the fixed offsets and page counts below
    // rely on it for their bounds.
    if (len != expected_length(key_format)) {
        TRACE("MagicGate length %x\n", len);
        return fail(ms, ERR_INVALID, "length");
    }
    if ((key_format == KF_GET_ICV || key_format == KF_SET_ICV) && entry >= ICV_ENTRIES)
        return fail(ms, ERR_INVALID, "entry");
    UCHAR block[SHORT_DATA];
    // Only a reply is cleared; on a send the buffer still carries the bytes meant for the card.
    if (!send) {
        RtlZeroMemory(data, len);
        put_header(data, len);
    }
    switch (key_format) {
    case KF_EKB: {
        // Only 24 bytes of the third page fit in the reply, so it is read whole into a local page;
        // reading it straight into data would run past the 1052 bytes.
        UCHAR tail[MS_PAGE];
        if (ms_tpc_set_cmd(ms, MG_EKB, FALSE) || !pages(ms, TRUE, data + HEADER, 2) || !pages(ms, TRUE, tail, 1))
            return fail(ms, ERR_AUTH, "EKB");
        RtlCopyMemory(data + HEADER + 2 * MS_PAGE, tail, EKB_TAIL);
        return 0;
    }
    case KF_CARD_RSP:
        if (!cmd_then_short(ms, MG_RESPONSE_CHALLENGE, TRUE, block))
            return fail(ms, ERR_AUTH, "card response");
        // The saved bytes and 16 bytes of the new block must fit the 32 behind the header, so
        // mg_auth_rsp cannot grow beyond 16 without a longer reply.
        RtlCopyMemory(data + HEADER, ms->mg_auth_rsp, sizeof(ms->mg_auth_rsp));
        RtlCopyMemory(data + HEADER + sizeof(ms->mg_auth_rsp), block, 16);
        return 0;
    case KF_GET_ICV:
        if (!icv_command(ms, MG_GET_ICV, entry) || !pages(ms, TRUE, data + HEADER, 2))
            return fail(ms, ERR_ICV_READ, "ICV read");
        return 0;
    case KF_SET_ICV:
        if (!icv_command(ms, MG_SET_ICV, entry) || !pages(ms, FALSE, data + HEADER, 2))
            return fail(ms, ERR_ICV_WRITE, "ICV write");
        return 0;
    case KF_LEAF_ID:
        // The parameters land in bytes 8 to 15 of the block here, while the other sends place them
        // at byte 0.
        short_block(data, PARAMS, block);
        if (msi_pro_set_rw_short_data_len(ms, 0) || !cmd_then_short(ms, MG_LEAF_ID, FALSE, block))
            return fail(ms, ERR_LEAF_ID, "leaf id");
        return 0;
    case KF_START_AUTH: {
        TRACE("tpc_slc == MSPRO_SET_RD\n");
        UCHAR challenge[SHORT_DATA];
        if (msi_pro_set_rw_short_data_len(ms, 0) || !cmd_then_short(ms, MG_CHALLENGE, TRUE, challenge))
            return fail(ms, ERR_AUTH, "challenge");
        // Saved before the host challenge is sent, so a failure there still leaves the new card
        // bytes in mg_auth_rsp.
        RtlCopyMemory(ms->mg_auth_rsp, challenge, sizeof(ms->mg_auth_rsp));
        short_block(data, 0, block);
        if (!cmd_then_short(ms, MG_HOST_CHALLENGE, FALSE, block))
            return fail(ms, ERR_AUTH, "host challenge");
        return 0;
    }
    case KF_HOST_RSP:
        short_block(data, 0, block);
        if (!cmd_then_short(ms, MG_RESPONSE, FALSE, block))
            return fail(ms, ERR_AUTH, "host response");
        return 0;
    default:
        // Reached only with a 12-byte request, and before any command has gone to the card.
        return fail(ms, ERR_INVALID, "key format");
    }
}
