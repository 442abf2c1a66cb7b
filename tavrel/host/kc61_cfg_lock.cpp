// The lock kc61b shares with the network function's driver, in bits of the reader's
// configuration space (after Dekker: one request flag each, and a turn), and the flags
// and values beside it.
//
// The wait for the lock sleeps in 1 ms steps (these steps run in the start work, the
// power paths and the polling thread, at PASSIVE_LEVEL) and is bounded in time, not in
// steps. A wait that runs out does not take the lock: the request flag goes down again
// and the caller's step fails with 4 and a trace, leaving everything the two drivers
// share untouched. Neither does an unreadable turn count as the reader's: the reader
// then yields as on the network driver's turn. A network driver that kept the lock past
// a whole wait (hung, or gone without letting go) would hold every later step for as
// long; until the lock is had again the later waits are short (KC61_LOCK_STALLED_WAIT_MS),
// so the reader's other work goes on.
#include "core/cr.h"
#include "core/cr_regs.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "kc61_chip.h"
#include "kc61_coexist.h"

namespace {

constexpr ULONG LOCK_STEP_MS = 1;

int set_request(cr* cr, ULONG value) { return cfg_set_bit(cr, KC61_CFG_LOCK, KC61_BIT_READER_REQUEST, value); }

// The attempt ends without the lock: the request flag down (the network driver would
// otherwise wait for it forever on the reader's turn), the reason traced.
int give_up(cr* cr, int result)
{
    set_request(cr, 0);
    if (result == CR_PORT_TIMEOUT) {
        kc61_block(cr)->peer_stalled = 1;
        TAV_TRACE(TAV_DBG_ERROR, "kc61: the network driver kept the configuration lock\n");
    } else {
        TAV_TRACE(TAV_DBG_ERROR, "kc61: the configuration lock bits cannot be reached\n");
    }
    CR_FAIL(cr);
    return result;
}

// The two-bit field at `shift` of dword 0x818.
int get_field(cr* cr, ULONG shift, UCHAR* value)
{
    ULONG d = 0;
    if (cr_rd_cfg32(cr, KC61_CFG_LOCK, &d) != 0)
        return KC61_FAIL(cr);
    if (value != nullptr)
        *value = UCHAR((d >> shift) & 3);
    return 0;
}

} // namespace

int cfg_check_bit(cr* cr, USHORT addr, ULONG bit)
{
    ULONG d = 0;
    if (cr_rd_cfg32(cr, addr, &d) != 0) {
        CR_FAIL(cr);
        return -1;
    }
    return (d >> bit) & 1;
}

int cfg_set_bit(cr* cr, USHORT addr, ULONG bit, ULONG value)
{
    ULONG d = 0;
    if (cr_rd_cfg32(cr, addr, &d) != 0)
        return KC61_FAIL(cr);
    d = (value & 1) ? (d | (1u << bit)) : (d & ~(1u << bit));
    const ULONG lane = 0xFFu << (bit & ~7u);
    if (cr_wr_cfg32(cr, addr, lane, d) != 0)
        return KC61_FAIL(cr);
    return 0;
}

int kc61_cfg_try_lock(cr* cr)
{
    kc61_extra* x = kc61_block(cr);
    const ULONGLONG deadline = cr_now_ms() + (x->peer_stalled ? KC61_LOCK_STALLED_WAIT_MS : KC61_LOCK_WAIT_MS);
    if (set_request(cr, 1) != 0)
        return give_up(cr, CR_FAIL_STEP);
    for (;;) {
        const int nic = cfg_check_bit(cr, KC61_CFG_LOCK, KC61_BIT_NIC_REQUEST);
        if (nic < 0)
            return give_up(cr, CR_FAIL_STEP);
        if (nic == 0) {
            x->peer_stalled = 0;
            return 0;
        }
        if (cfg_check_bit(cr, KC61_CFG_LOCK, KC61_BIT_TURN) == 1) {
            // The reader's turn: the network driver is to back off.
            if (cr_now_ms() >= deadline)
                return give_up(cr, CR_PORT_TIMEOUT);
            tav_delay_ms(LOCK_STEP_MS);
            continue;
        }
        // The network driver's turn: the reader's flag goes down until the turn comes.
        if (set_request(cr, 0) != 0)
            return give_up(cr, CR_FAIL_STEP);
        for (;;) {
            if (cr_now_ms() >= deadline)
                return give_up(cr, CR_PORT_TIMEOUT);
            tav_delay_ms(LOCK_STEP_MS);
            const int turn = cfg_check_bit(cr, KC61_CFG_LOCK, KC61_BIT_TURN);
            if (turn < 0)
                return give_up(cr, CR_FAIL_STEP);
            if (turn == 1)
                break;
        }
        if (set_request(cr, 1) != 0)
            return give_up(cr, CR_FAIL_STEP);
    }
}

// The turn goes to the network driver, then the reader's flag down.
int kc61_cfg_unlock(cr* cr)
{
    if (cfg_set_bit(cr, KC61_CFG_LOCK, KC61_BIT_TURN, 0) != 0 || set_request(cr, 0) != 0)
        return KC61_FAIL(cr);
    return 0;
}

int kc61_get_nic_loaded(cr* cr) { return cfg_check_bit(cr, KC61_CFG_LOADED, KC61_BIT_NIC_LOADED); }

int kc61_set_reader_loaded(cr* cr, ULONG value)
{
    return cfg_set_bit(cr, KC61_CFG_LOADED, KC61_BIT_READER_LOADED, value);
}

int kc61_get_aspm_mod_flag(cr* cr) { return cfg_check_bit(cr, KC61_CFG_LOCK, KC61_BIT_ASPM_CHANGED); }

int kc61_set_aspm_mod_flag(cr* cr, ULONG value) { return cfg_set_bit(cr, KC61_CFG_LOCK, KC61_BIT_ASPM_CHANGED, value); }

int kc61_get_root_aspm_saved(cr* cr) { return cfg_check_bit(cr, KC61_CFG_LOCK, KC61_BIT_ASPM_SAVED); }

int kc61_set_root_aspm_saved(cr* cr, ULONG value)
{
    return cfg_set_bit(cr, KC61_CFG_LOCK, KC61_BIT_ASPM_SAVED, value);
}

int kc61b_get_aspm_val(cr* cr, UCHAR* value) { return get_field(cr, KC61_NIC_ASPM_SHIFT, value); }

int kc61b_get_root_aspm_val(cr* cr, UCHAR* value) { return get_field(cr, KC61_SAVED_ASPM_SHIFT, value); }

// Bits 25:24 through byte lane 3, the other bits of the lane as they are.
int kc61b_set_root_aspm_val(cr* cr, UCHAR value)
{
    ULONG d = 0;
    if (cr_rd_cfg32(cr, KC61_CFG_LOCK, &d) != 0)
        return KC61_FAIL(cr);
    d = (d & ~(3u << KC61_SAVED_ASPM_SHIFT)) | (ULONG(value & 3) << KC61_SAVED_ASPM_SHIFT);
    if (cr_wr_cfg32(cr, KC61_CFG_LOCK, 0xFF000000, d) != 0)
        return KC61_FAIL(cr);
    return 0;
}
