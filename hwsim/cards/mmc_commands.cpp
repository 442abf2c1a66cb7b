// The MMC protocol: command table and the MMC-only handlers (operating
// conditions, assigned address, SWITCH on EXT_CSD, bus test, HS200 tuning).
#include "command_table.h"
#include "sd_card.h"

namespace hwsim::cards {

namespace {
using namespace table;
using R = ResponseType;
using C = SdCard;

// BUS_WIDTH values: 0 1-bit, 1 4-bit, 2 8-bit, 5 4-bit DDR, 6 8-bit DDR.
unsigned width_of(uint8_t bus_width)
{
    // Only the low nibble counts. The DDR codes 5 and 6 give the same line counts as 1 and 2, and
    // a code not listed falls back to one line.
    switch (bus_width & 0x0F) {
    case 1: case 5: return 4;
    case 2: case 6: return 8;
    default: return 1;
    }
}
} // namespace

// clang-format off
const SdCard::CommandTable SdCard::kMmcCommands = [] {
    // The index is the command number, so t[6] is CMD6. Numbers not assigned below keep the
    // value-initialised entry.
    CommandTable t{};
    t[0]  = {"GO_IDLE_STATE",        0,  R::None, kAnyAwake, true, &C::go_idle_state};
    t[1]  = {"SEND_OP_COND",         0,  R::R3,   states({S::Idle}), true, &C::send_op_cond};
    t[2]  = {"ALL_SEND_CID",         0,  R::R2,   states({S::Ready}), true, &C::all_send_cid};
    t[3]  = {"SET_RELATIVE_ADDR",    0,  R::R1,   states({S::Ident}), true, &C::set_relative_addr};
    t[6]  = {"SWITCH",               0,  R::R1b,  kSelected, false, &C::mmc_switch};
    t[7]  = {"SELECT/DESELECT_CARD", 0,  R::R1b,  states({S::Stby, S::Tran, S::Data, S::Prg, S::Dis}), true, &C::select_deselect_card};
    t[8]  = {"SEND_EXT_CSD",         0,  R::R1,   kSelected, false, &C::send_ext_csd};
    t[9]  = {"SEND_CSD",             0,  R::R2,   states({S::Stby}), true, &C::send_csd};
    t[10] = {"SEND_CID",             0,  R::R2,   states({S::Stby}), true, &C::send_cid};
    t[12] = {"STOP_TRANSMISSION",    0,  R::R1b,  states({S::Data, S::Rcv}), true, &C::stop_transmission};
    t[13] = {"SEND_STATUS",          0,  R::R1,   kAddressed, true, &C::send_status};
    // Accepted only in Btst, the state bustest_w() leaves the card in, so CMD14 has to follow
    // CMD19.
    t[14] = {"BUSTEST_R",            0,  R::R1,   states({S::Btst}), false, &C::bustest_r};
    t[15] = {"GO_INACTIVE_STATE",    0,  R::None, kAddressed, true, &C::go_inactive_state};
    t[16] = {"SET_BLOCKLEN",         2,  R::R1,   kSelected, true,  &C::set_blocklen};
    t[17] = {"READ_SINGLE_BLOCK",    2,  R::R1,   kSelected, false, &C::read_single_block};
    t[18] = {"READ_MULTIPLE_BLOCK",  2,  R::R1,   kSelected, false, &C::read_multiple_block};
    t[19] = {"BUSTEST_W",            0,  R::R1,   kSelected, false, &C::bustest_w};
    t[21] = {"SEND_TUNING_BLOCK",    2,  R::R1,   kSelected, false, &C::mmc_send_tuning_block};
    t[23] = {"SET_BLOCK_COUNT",      2,  R::R1,   kSelected, false, &C::set_block_count};
    t[24] = {"WRITE_BLOCK",          4,  R::R1,   kSelected, false, &C::write_block_cmd};
    t[25] = {"WRITE_MULTIPLE_BLOCK", 4,  R::R1,   kSelected, false, &C::write_multiple_block};
    t[27] = {"PROGRAM_CSD",          4,  R::R1,   kSelected, false, &C::program_csd};
    t[35] = {"ERASE_GROUP_START",    5,  R::R1,   kSelected, false, &C::erase_start};
    t[36] = {"ERASE_GROUP_END",      5,  R::R1,   kSelected, false, &C::erase_end};
    t[38] = {"ERASE",                5,  R::R1b,  kSelected, false, &C::erase};
    t[42] = {"LOCK_UNLOCK",          7,  R::R1,   kSelected, true,  &C::lock_unlock};
    t[44] = {"QUEUED_TASK_PARAMS",   11, R::R1,   kSelected, false, &C::q_task_info_a};
    t[45] = {"QUEUED_TASK_ADDRESS",  11, R::R1,   kSelected, false, &C::q_task_info_b};
    t[46] = {"EXECUTE_READ_TASK",    11, R::R1,   kSelected, false, &C::q_rd_task};
    t[47] = {"EXECUTE_WRITE_TASK",   11, R::R1,   kSelected, false, &C::q_wr_task};
    t[48] = {"CMDQ_TASK_MGMT",       11, R::R1b,  kSelected, false, &C::q_management};
    return t;
}();
// clang-format on

void SdCard::send_op_cond(uint32_t arg, Reply& r)
{
    // An argument that names no voltage in this range passes the test below and goes on like one
    // that matches the card.
    const uint32_t range = ocr::kVoltageWindow | ocr::kMmcLowVoltage;
    if ((arg & range) && !(arg & range & profile_.ocr)) {
        state_ = CardState::Inactive;
        r.silent = true;
        return;
    }
    // kForever marks initialisation as not yet begun. The first poll starts the clock and later
    // polls must not restart it, or init_time would never run out.
    if (init_started_ == kForever)
        init_started_ = now();
    // Until init_time has passed the card stays in Idle and answers with its plain OCR, so the
    // host has to repeat CMD1. The test is "less than", so a poll at exactly init_time succeeds.
    r.word = profile_.ocr;
    if (now() - init_started_ < profile_.init_time)
        return;
    // In the OCR this bit set means that power-up has finished, so it is added only on the poll
    // that moves the card to Ready.
    ocr_ = ocr::kBusy | profile_.ocr;
    state_ = CardState::Ready;
    r.word = ocr_;
}

// On MMC the host chooses the address and the card takes it from the upper 16 bits: 0x00010000
// gives address 1. Zero is rejected because selecting address 0 is how a host deselects every
// card.
void SdCard::set_relative_addr(uint32_t arg, Reply& r)
{
    if ((arg >> 16) == 0) {
        reject(r);
        return;
    }
    rca_ = uint16_t(arg >> 16);
    state_ = CardState::Stby;
}

// EXT_CSD came with version 4 of the specification. The answer comes from the CSD the card holds,
// and it gates both SWITCH and SEND_EXT_CSD.
bool SdCard::has_ext_csd() const
{
    return field(csd_, csd::kSpecVersHi, csd::kSpecVersLo) >= 4;
}

// Changes one EXT_CSD byte. The argument holds the access mode in bits 24-25, the byte index in
// bits 16-23 and the value in bits 8-15: 0x03B70200 is mode 3, index 183, value 2. The card enters
// Prg and reports busy even when the switch is then refused.
void SdCard::mmc_switch(uint32_t arg, Reply& r)
{
    if (!has_ext_csd()) {
        reject(r);
        return;
    }
    const unsigned access = (arg >> 24) & 3;
    const unsigned index = (arg >> 16) & 0xFF;
    const uint8_t value = uint8_t(arg >> 8);
    state_ = CardState::Prg;
    r.busy = profile_.switch_busy;
    if (access == 0) // command set: only the standard one exists
        return;
    const uint8_t old = ext_csd_[index];
    // Mode 3 writes the byte, 1 sets bits and 2 clears them. With 0x05 stored and a value of 0x01
    // the results are 0x01, 0x05 and 0x04. The checks below judge this result, not the value sent.
    const uint8_t next = access == 3 ? value : access == 1 ? uint8_t(old | value) : uint8_t(old & ~value);
    const uint8_t type = ext_csd_[ext_csd::kDeviceType];
    // Stays false for an index without a case below, so SWITCH refuses to change other bytes.
    bool ok = false;
    switch (index) {
    case ext_csd::kCmdqModeEn:
        ok = (ext_csd_[ext_csd::kCmdqSupport] & 1) && next <= 1;
        break;
    case ext_csd::kFlushCache:
        ok = next == 1;
        if (ok) {
            // Busy lasts for the longer of the normal switch time and the time left until the
            // cache is written back.
            r.busy = std::max(r.busy, cache_written_back() - now());
            flush_cache();
        }
        ext_csd_[index] = 0; // done by the end of the busy time
        break;
    case ext_csd::kCacheCtrl:
        // A card that reports a cache size of zero has no cache to turn on or off.
        ok = get_le32(&ext_csd_[ext_csd::kCacheSize]) != 0 && next <= 1;
        // Turning the cache off flushes it first and makes the host wait as for an explicit flush;
        // turning it on needs no extra wait.
        if (ok && next == 0) {
            r.busy = std::max(r.busy, cache_written_back() - now());
            flush_cache();
        }
        break;
    case ext_csd::kBusWidth:
        // Codes 3 and 4 are refused, as is a width beyond the card's lines. The DDR codes also
        // need the card type to offer DDR52.
        ok = (next <= 2 || next == 5 || next == 6) && width_of(next) <= profile_.max_width &&
             (next < 5 || (type & ext_csd::kTypeDdr52));
        break;
    case ext_csd::kHsTiming:
        // HS200 needs the bus to be at 1.8 V already, so the voltage has to be changed before this
        // switch.
        ok = next == 0 || (next == 1 && (type & (ext_csd::kTypeHs26 | ext_csd::kTypeHs52))) ||
             (next == 2 && (type & ext_csd::kTypeHs200) && bus_.signalling == Voltage::V1_8);
        break;
    default:
        break;
    }
    // A refused switch returns before update_mmc_mode(), so bus width and timing stay as they
    // were.
    if (!ok) {
        // Reported in this response and again in the next status.
        r.errors |= status::kSwitchError;
        r.later |= status::kSwitchError;
        return;
    }
    // The flush byte was already put back to 0 above; storing the 1 here would leave it looking
    // like a flush still pending.
    if (index != ext_csd::kFlushCache)
        ext_csd_[index] = next;
    update_mmc_mode();
}

// Derives width and timing from EXT_CSD, so it has to run after a change to either byte. Width
// code 6 with timing 1 gives 8 lines in Ddr50; the same width with timing 0 is still DefaultSpeed.
void SdCard::update_mmc_mode()
{
    const uint8_t bw = ext_csd_[ext_csd::kBusWidth];
    width_ = width_of(bw);
    switch (ext_csd_[ext_csd::kHsTiming]) {
    case 1: mode_ = bw >= 5 ? Timing::Ddr50 : Timing::HighSpeed; break;
    case 2: mode_ = Timing::Hs200; break;
    default: mode_ = Timing::DefaultSpeed; break;
    }
}

void SdCard::send_ext_csd(uint32_t, Reply& r)
{
    if (!has_ext_csd()) {
        reject(r);
        return;
    }
    // The host gets a copy of the bytes as they stand now.
    open_read(std::vector<uint8_t>(ext_csd_.begin(), ext_csd_.end()), r);
}

void SdCard::bustest_w(uint32_t, Reply& r)
{
    // The transfer takes 8 pattern bytes and hands them to bustest_written(). The bus test mark
    // and the state are set afterwards so that they are the values that stand.
    open_write(8, &SdCard::bustest_written, r);
    xfer_.bus_test = true;
    state_ = CardState::Btst;
}

void SdCard::bustest_written()
{
    // The pattern has to be saved before the transfer that holds it is cleared. The card stays in
    // Btst, waiting for CMD14.
    bustest_ = xfer_.buffer;
    xfer_ = {};
    state_ = CardState::Btst;
}

void SdCard::bustest_r(uint32_t, Reply& r)
{
    // The pattern comes back inverted on the lines under test; lines the
    // card does not have float high. Byte bit b travels on DAT(b % width).
    const unsigned w = bus_.width;
    // The block has one byte per line the host drives, not per line the card has selected, since
    // the test comes before the width is switched. Positions without a received byte stay 0xFF.
    std::vector<uint8_t> block(w, 0xFF);
    for (size_t i = 0; i < block.size() && i < bustest_.size(); ++i)
        block[i] = uint8_t(~bustest_[i]);
    // On a host bus of 8 lines and a card with 4, a pattern byte 0x5A is inverted to 0xA5, then
    // bits 4-7 are forced high and the host reads 0xF5.
    for (uint8_t& byte : block)
        for (unsigned b = 0; b < 8; ++b)
            if (b % w >= profile_.max_width)
                byte = uint8_t(byte | 1u << b);
    open_read(std::move(block), r);
    xfer_.bus_test = true;
}

void SdCard::mmc_send_tuning_block(uint32_t, Reply& r)
{
    // Tuning is served only once HS_TIMING has selected HS200. The block is 128 bytes on 8 lines
    // and 64 otherwise.
    if (mode_ != Timing::Hs200) {
        reject(r);
        return;
    }
    open_read(tuning_block(width_ == 8 ? 128 : 64), r);
}

} // namespace hwsim::cards
