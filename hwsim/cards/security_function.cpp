// The vendor security function of the extension registers ("GAMMAEMIDMEDIA", function 3
// from address 0) and the multi-block commands CMD58/CMD59. A stand-in, NOT a security
// protocol: it holds no keys and answers every message by a fixed rule, so that tests can
// check that a host relays every byte both ways.
//
// Registers (relative to the function's start): +4 the exchange state, read one byte at a
// time with CMD48 (0 ready for a message, 1 waiting for its payload, 2 answer payload
// ready, 3 answer page ready); +8 reset, a CMD49 page whose first byte is 1 (the exchange
// starts over); +12 the message's header page (CMD49, 512 bytes, in state 0); +13 its
// payload (CMD59, in state 1); +14 the answer payload (CMD58, in state 2); +15 the answer
// page (CMD48, 512 bytes, in state 3).
//
// Rules the model adopts: header bytes 0-3 announce the payload length in bytes,
// big-endian (0: none; counted in whole 512-byte blocks). The payload may come in several
// CMD59s, each taking the next bytes; once all of it is in (or at once without one) the
// card answers: the answer payload is the message payload with every byte inverted, and
// the answer page is the header with byte 4 set to 0x80 and bytes 8-11 the sum of the
// payload bytes (big-endian). Without a payload the state goes to 3, else to 2, and to 3
// once CMD58s have taken the whole answer payload. A CMD58 or CMD59 counts once the card
// accepts it (a transfer cut short leaves its bytes as they were). Reading the answer page ends the
// exchange (state 0). A register access the state does not allow, a transfer longer than
// what is left, or any other address fails with OUT_OF_RANGE and moves no data. CMD58
// and CMD59 on the other functions are refused the same way (their registers are reached
// one page at a time).
#include <algorithm>

#include "extension_args.h"
#include "sd_card.h"

namespace hwsim::cards {

namespace {

using namespace extr;

constexpr unsigned kState = 4;
constexpr unsigned kReset = 8;
constexpr unsigned kHeader = 12;
constexpr unsigned kPayloadOut = 13;
constexpr unsigned kPayloadIn = 14;
constexpr unsigned kAnswerPage = 15;

enum : uint8_t { kReady = 0, kReceiving = 1, kAnswerPayload = 2, kAnswerReady = 3 };

constexpr size_t kPage = 512;
constexpr uint8_t kAnswered = 0x80;

size_t whole_blocks(size_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

} // namespace

bool SdCard::security_function(unsigned fno) const { return profile_.vendor_security && fno == kFnoSecurity; }

void SdCard::security_read_single(unsigned addr, unsigned len, Reply& r)
{
    std::vector<uint8_t> page(kFunctionPage, 0);
    if (addr == kState && len == 1) {
        page[0] = security_.state;
    } else if (addr == kAnswerPage && len == kPage && security_.state == kAnswerReady) {
        page = security_.response;
        security_.state = kReady; // the message stays for a look until the next one
        security_.answer.clear();
        security_.response.clear();
    } else {
        r.errors |= status::kOutOfRange;
        return;
    }
    open_read(std::move(page), r);
}

void SdCard::security_write_single(uint32_t arg, Reply& r)
{
    const unsigned addr = arg_addr(arg), len = (arg & kArgMaskWrite) ? 1 : arg_len(arg);
    const bool header = addr == kHeader && len == kPage && security_.state == kReady;
    if (!header && !(addr == kReset && !(arg & kArgMaskWrite))) {
        r.errors |= status::kOutOfRange;
        return;
    }
    open_write(kFunctionPage, &SdCard::security_page_written, r);
    xfer_.address = arg;
}

void SdCard::security_page_written()
{
    const unsigned addr = arg_addr(uint32_t(xfer_.address));
    const std::vector<uint8_t> page = xfer_.buffer;
    end_transfer();
    if (addr == kReset) {
        if (page[0] == 1)
            security_ = {};
        return;
    }
    security_.message = page;
    security_.payload =
        whole_blocks(size_t(page[0]) << 24 | size_t(page[1]) << 16 | size_t(page[2]) << 8 | page[3]);
    if (security_.payload == 0)
        security_answer();
    else
        security_.state = kReceiving;
}

void SdCard::security_payload_written()
{
    end_transfer();
    if (security_.message.size() == kPage + security_.payload)
        security_answer();
}

void SdCard::security_answer()
{
    const auto payload = security_.message.begin() + long(kPage);
    uint32_t sum = 0;
    security_.answer.clear();
    for (auto b = payload; b != security_.message.end(); ++b) {
        sum += *b;
        security_.answer.push_back(uint8_t(~*b));
    }
    security_.answer_sent = 0;
    security_.response.assign(security_.message.begin(), payload);
    security_.response[4] = kAnswered;
    for (int i = 0; i < 4; ++i)
        security_.response[8 + i] = uint8_t(sum >> (24 - 8 * i));
    security_.state = security_.answer.empty() ? kAnswerReady : kAnswerPayload;
}

void SdCard::read_extr_multi(uint32_t arg, Reply& r)
{
    const uint32_t bytes = multi_bytes(arg);
    const size_t left = security_.answer.size() - security_.answer_sent;
    if ((arg & kArgMio) || !security_function(arg_fno(arg)) || arg_addr(arg) != kPayloadIn ||
        security_.state != kAnswerPayload || bytes > left) {
        r.errors |= status::kOutOfRange;
        return;
    }
    xfer_ = {};
    xfer_.dir = Transfer::Dir::Read;
    xfer_.area = &security_.answer;
    xfer_.block_len = kPage;
    xfer_.address = security_.answer_sent;
    xfer_.blocks_left = bytes / kPage;
    xfer_.command = cmd_index_;
    xfer_.occurrence = cmd_occurrence_;
    state_ = CardState::Data;
    // The answer counts as taken once the command is accepted: the host reads it whole.
    security_.answer_sent += bytes;
    if (security_.answer_sent == security_.answer.size())
        security_.state = kAnswerReady;
}

void SdCard::write_extr_multi(uint32_t arg, Reply& r)
{
    const uint32_t bytes = multi_bytes(arg);
    const size_t received = security_.message.size() - std::min(security_.message.size(), kPage);
    if ((arg & kArgMio) || !security_function(arg_fno(arg)) || arg_addr(arg) != kPayloadOut ||
        security_.state != kReceiving || bytes > security_.payload - received) {
        r.errors |= status::kOutOfRange;
        return;
    }
    security_.message.resize(security_.message.size() + bytes);
    xfer_ = {};
    xfer_.dir = Transfer::Dir::Write;
    xfer_.area = &security_.message;
    xfer_.block_len = kPage;
    xfer_.address = kPage + received;
    xfer_.blocks_left = bytes / kPage;
    xfer_.command = cmd_index_;
    xfer_.occurrence = cmd_occurrence_;
    xfer_.on_written = &SdCard::security_payload_written;
    state_ = CardState::Rcv;
}

} // namespace hwsim::cards
