// A card-class double for the I/O engine's end-to-end tests: the SD card record of a
// started reader resets and moves data without the SD protocol. Its reset powers and
// clocks the slot; its reads and writes run the chip's legacy multi-block command for the
// stub card in the slot (tests/hwsim/kc_fixture.h) and move the data with the transport's
// DMA, so every block goes through the driver's transfer set-up, the chip model, the
// interrupt service routine and the DPC, as a card's data do.
#pragma once

#include <functional>

#include "../hwsim/kc_fixture.h"
#include "tr_pcie_fixture.h"

#include "tavrel/core/cards/sd.h"
#include "tavrel/core/cm.h"
#include "tavrel/core/cr.h"
#include "tavrel/core/scsi_layer.h"
#include "tavrel/core/tr_pcie.h"
#include "tavrel/frame/kernel_helpers.h"

namespace io_double {

// What the double has done since it was installed.
struct Counts {
    int resets = 0;
    int releases = 0;
    int transfers = 0;
};

struct CardDouble {
    kctest::StubCard* card = nullptr;
    Counts counts;
    // What a reset finds on the card: its CID and its kind (sd_type bits of the SD record).
    UCHAR cid[16] = {0x03, 'T', 'V', 'S', 'D', 'D', 'B', 'L', 0x10, 0x12, 0x34, 0x56, 0x78, 0x01, 0x4A, 0x01};
    ULONG sd_type = 0;
    // Runs at the start of every reset when set (a test holds a polling pass there).
    std::function<void()> on_reset;
    // A reset fails (the card does not answer) while this is set.
    bool reset_fails = false;
};

inline CardDouble& state()
{
    static CardDouble d;
    return d;
}

// The words of the chip's legacy multi-block read or write for the stub card.
struct Words : tr_test::TrPcieTest {
    static std::vector<ULONG> card(int direction, ULONG block, ULONG length)
    {
        return card_words(direction, block, length);
    }
    static std::vector<ULONG> power() { return power_words(hwsim::kc::ChipId::kc31); }
};

inline void queue(cr* cr, const std::vector<ULONG>& words)
{
    tr_pcie_init_cmd(cr->tr);
    for (ULONG w : words)
        tr_pcie_add_cmd(cr->tr, w >> 30, USHORT((w >> 16) & 0x3FFF), UCHAR(w >> 8), UCHAR(w));
}

inline int reset(card* c)
{
    cr* cr = c->cm->cr;
    state().counts.resets++;
    if (state().on_reset)
        state().on_reset();
    if (state().reset_fails)
        return 1;
    queue(cr, Words::power());
    if (tr_pcie_send_cmd(cr->tr, TR_CARD_SD, 100) != 0)
        return 1;
    c->capacity = state().card->store.size() / 512;
    auto* sd = static_cast<sd_card*>(c->extra);
    RtlCopyMemory(sd->raw_cid, state().cid, sizeof(sd->raw_cid));
    sd->sd_type = state().sd_type;
    return 0;
}

inline int rw(srb* s, card* c)
{
    cr* cr = c->cm->cr;
    ULONGLONG lba = 0;
    ULONG count = 0;
    if (scsi_get_lba_and_len(s, &lba, &count) != 0 || count == 0 || lba + count > c->capacity ||
        s->request_bufflen != count * 512)
        return 1;
    state().counts.transfers++;
    queue(cr, Words::card(s->data_dir, ULONG(lba), s->request_bufflen));
    tr_pcie_send_cmd_no_wait(cr->tr);
    const int moved = tr_pcie_transfer_data(cr->tr, TR_CARD_SD, s->request_buffer, s->request_bufflen, 0,
                                            s->data_dir, 2000);
    return moved < 0 ? 1 : 0;
}

inline int release(card*)
{
    state().counts.releases++;
    return 0;
}
inline int nothing(card*) { return 0; }

// Installs the double in the reader's SD card record, with the I/O token held so that no
// request or polling pass runs meanwhile. `card` is the stub card the test puts in the slot.
inline void install(fdx* f, kctest::StubCard* card)
{
    state() = CardDouble{};
    state().card = card;
    tav_lock_device(f);
    ::card* c = cm_get_card(f->cr->cm, CARD_CLASS_SD);
    c->reset = reset;
    c->rw = rw;
    c->release = release;
    c->cleanup = nothing;
    c->disable = nothing;
    tav_unlock_device(f);
}

} // namespace io_double
