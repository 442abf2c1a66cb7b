// The content-protection application commands of an SD card: a toy key exchange
// (cprm.h) and the protected area and media key block it guards.
//
// Rules of this model (the real exchange and its argument formats are not modelled):
// - The exchange: ACMD45 SET_CER_RN1 (host challenge, 8 bytes written) starts a session
//   and drops any earlier one; ACMD46 GET_CER_RN2 reads the card's challenge, ACMD48
//   GET_CER_RES1 the card's answer to the host's challenge; ACMD47 SET_CER_RES2 writes the
//   host's answer to the card's challenge, and a right answer authenticates the session.
//   A message out of order, or a wrong answer, ends the session with AKE_SEQ_ERROR.
//   ACMD44 GET_MID reads the 8-byte media id (CID bytes 1-8), at any time.
// - ACMD18/ACMD25 read/write the protected area, ACMD26 writes the media key block,
//   ACMD38 erases the protected area, ACMD49 is accepted and changes nothing: all five
//   need an authenticated session, else AKE_SEQ_ERROR and no data moves. ACMD43 reads the
//   media key block at any time.
// - Area arguments: bits 31:16 the first 512-byte unit, bits 15:0 the unit count; count 0
//   runs until CMD12 (reads and writes) or to the end of the area (ACMD38).
// - The protected area holds SIZE_OF_PROTECTED_AREA (SD status bytes 4-7) bytes, read as
//   a byte count for every card kind and cut to 16 MiB; it starts zeroed.
#include <algorithm>

#include "registers.h"
#include "sd_card.h"

namespace hwsim::cards {

using namespace cprm_toy;

bool SdCard::cprm_authenticated(Reply& r)
{
    if (cprm_.step == CprmState::Step::Authenticated)
        return true;
    cprm_.end_session();
    r.errors |= status::kAkeSeqError;
    return false;
}

std::vector<uint8_t>& SdCard::protected_area()
{
    if (!cprm_.area_sized) {
        const Block64& s = profile_.sd_status;
        const uint64_t size = uint64_t(s[4]) << 24 | uint64_t(s[5]) << 16 | uint64_t(s[6]) << 8 | s[7];
        cprm_.area.assign(std::min(size, kMaxAreaBytes), 0);
        cprm_.area_sized = true;
    }
    return cprm_.area;
}

uint64_t SdCard::media_id() const { return from_bytes(profile_.cid.data() + 1); }

void SdCard::open_area(bool write, std::vector<uint8_t>* area, uint32_t arg, Reply& r)
{
    const uint64_t first = uint64_t(arg >> 16) * kUnitBytes;
    if (first >= area->size()) {
        r.errors |= status::kOutOfRange;
        return;
    }
    xfer_ = {};
    xfer_.dir = write ? Transfer::Dir::Write : Transfer::Dir::Read;
    xfer_.area = area;
    xfer_.block_len = kUnitBytes;
    xfer_.address = first;
    xfer_.blocks_left = arg & 0xFFFF;
    xfer_.command = cmd_index_;
    xfer_.app = cmd_app_;
    xfer_.occurrence = cmd_occurrence_;
    state_ = write ? CardState::Rcv : CardState::Data;
}

void SdCard::secure_read_multi_block(uint32_t arg, Reply& r)
{
    if (cprm_authenticated(r))
        open_area(false, &protected_area(), arg, r);
}

void SdCard::secure_write_multi_block(uint32_t arg, Reply& r)
{
    if (cprm_authenticated(r))
        open_area(true, &protected_area(), arg, r);
}

void SdCard::secure_write_mkb(uint32_t arg, Reply& r)
{
    if (cprm_authenticated(r))
        open_area(true, &cprm_.media_key_block, arg, r);
}

void SdCard::get_mkb(uint32_t arg, Reply& r)
{
    open_area(false, &cprm_.media_key_block, arg, r);
}

void SdCard::secure_erase(uint32_t arg, Reply& r)
{
    if (!cprm_authenticated(r))
        return;
    std::vector<uint8_t>& area = protected_area();
    const uint64_t first = uint64_t(arg >> 16) * kUnitBytes;
    const uint64_t count = arg & 0xFFFF;
    if (first >= area.size()) {
        r.errors |= status::kOutOfRange;
        return;
    }
    const uint64_t end = count ? std::min<uint64_t>(area.size(), first + count * kUnitBytes) : area.size();
    std::fill(area.begin() + long(first), area.begin() + long(end), profile_.erased_byte());
    r.busy = profile_.erase_busy;
}

void SdCard::change_secure_area(uint32_t, Reply& r)
{
    if (cprm_authenticated(r))
        r.busy = profile_.write.page_program;
}

void SdCard::get_mid(uint32_t, Reply& r)
{
    open_read(to_bytes(media_id()), r);
}

void SdCard::set_cer_rn1(uint32_t, Reply& r)
{
    cprm_.end_session();
    open_write(kMessageBytes, &SdCard::cer_rn1_written, r);
}

void SdCard::cer_rn1_written()
{
    cprm_.rn1 = from_bytes(xfer_.buffer.data());
    cprm_.rn2 = card_challenge(cprm_.rn1, media_id());
    cprm_.step = CprmState::Step::HostChallenged;
    end_transfer();
}

void SdCard::get_cer_rn2(uint32_t, Reply& r)
{
    if (cprm_.step != CprmState::Step::HostChallenged) {
        cprm_.end_session();
        r.errors |= status::kAkeSeqError;
        return;
    }
    open_read(to_bytes(cprm_.rn2), r);
}

void SdCard::get_cer_res1(uint32_t, Reply& r)
{
    if (cprm_.step == CprmState::Step::None) {
        r.errors |= status::kAkeSeqError;
        return;
    }
    open_read(to_bytes(answer(cprm_.rn1)), r);
}

void SdCard::set_cer_res2(uint32_t, Reply& r)
{
    if (cprm_.step != CprmState::Step::HostChallenged) {
        cprm_.end_session();
        r.errors |= status::kAkeSeqError;
        return;
    }
    open_write(kMessageBytes, &SdCard::cer_res2_written, r);
}

void SdCard::cer_res2_written()
{
    if (from_bytes(xfer_.buffer.data()) == answer(cprm_.rn2)) {
        cprm_.step = CprmState::Step::Authenticated;
    } else {
        cprm_.end_session();
        pending_errors_ |= status::kAkeSeqError;
    }
    end_transfer();
}

} // namespace hwsim::cards
