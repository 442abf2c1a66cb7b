// The MagicGate commands of a Memory Stick PRO-family card, with a stand-in
// key protocol: deterministic, built on the card's id bytes, no cryptography.
// It exists so that a relay can be shown to move every byte intact and to
// follow the order of the exchange:
// - 0x40 challenge: the card sends 32 bytes, its nonce in bytes 0-7;
// - 0x43 the host's challenge (8 bytes), 0x41 the leaf id (bytes 8-15);
// - 0x44 response and challenge: bytes 0-7 the host challenge XOR key 0-7,
//   bytes 8-15 the nonce XOR key 8-15;
// - 0x45 the host's response: the nonce XOR key 8-15, else ERR; a right one
//   authenticates the card;
// - 0x42 the EKB (3 pages), 0x47 reads and 0x46 writes an ICV sector (2
//   pages); an ICV write before authentication is refused with ERR.
#include <algorithm>

#include "ms_card.h"

namespace hwsim::cards {

void MsCard::mg_response_for(const uint8_t challenge[8], uint8_t out[8]) const
{
    for (unsigned i = 0; i < 8; i++)
        out[i] = uint8_t(challenge[i] ^ mg_key(8 + i));
}

void MsCard::mg_command(uint8_t cmd, uint32_t entry, Nanoseconds end)
{
    const bool icv = cmd == mscmd::kMgSetIcv || cmd == mscmd::kMgGetIcv;
    if ((icv && entry >= icv_.size()) || (!icv && entry != 0)) {
        refuse(end, msint::kCmdnk);
        return;
    }
    switch (cmd) {
    case mscmd::kMgChallenge:
        mg_challenges_++;
        mg_out_.assign(32, 0);
        for (unsigned i = 0; i < 32; i++)
            mg_out_[i] = uint8_t(mg_key(i) ^ (0x5A + 13 * mg_challenges_ + i));
        std::copy(mg_out_.begin(), mg_out_.begin() + 8, mg_nonce_);
        mg_auth_ = false;
        op_ = Op::mg_read;
        break;
    case mscmd::kMgResponseChallenge:
        mg_out_.assign(32, 0);
        for (unsigned i = 0; i < 8; i++) {
            mg_out_[i] = uint8_t(mg_host_challenge_[i] ^ mg_key(i));
            mg_out_[8 + i] = uint8_t(mg_nonce_[i] ^ mg_key(8 + i));
        }
        op_ = Op::mg_read;
        break;
    case mscmd::kMgEkb:
        mg_out_.assign(1536, 0);
        for (unsigned i = 0; i < mg_out_.size(); i++)
            mg_out_[i] = uint8_t(i * 31 + mg_key(i));
        op_ = Op::mg_read;
        pos_ = 0;
        remaining_ = 3;
        ready_at_ = end + profile_.page_read;
        break;
    case mscmd::kMgGetIcv:
        mg_out_ = icv_[entry];
        op_ = Op::mg_read;
        pos_ = 0;
        remaining_ = 2;
        ready_at_ = end + profile_.page_read;
        break;
    case mscmd::kMgSetIcv:
        if (!mg_auth_) {
            refuse(end, msint::kErr);
            return;
        }
        icv_sector_ = uint8_t(entry);
        op_ = Op::mg_write;
        pos_ = 0;
        remaining_ = 2;
        ready_at_ = end;
        break;
    default: // 0x41 leaf id, 0x43 host challenge, 0x45 response: short data follow
        op_ = Op::mg_write;
        break;
    }
    raise(msint::kBreq, remaining_ != 0 ? ready_at_ : end);
}

bool MsCard::mg_short_written(const uint8_t* data, size_t len)
{
    if (len < 8)
        return false;
    switch (cmd_) {
    case mscmd::kMgHostChallenge:
        std::copy(data, data + 8, mg_host_challenge_);
        return true;
    case mscmd::kMgResponse: {
        uint8_t want[8];
        mg_response_for(mg_nonce_, want);
        mg_auth_ = std::equal(want, want + 8, data);
        return mg_auth_;
    }
    default: // the leaf id is taken as it comes
        return true;
    }
}

} // namespace hwsim::cards
