// The SD protocol: command tables and the SD-only handlers.
#include "command_table.h"
#include "sd_card.h"

namespace hwsim::cards {

namespace {

using namespace table;
using R = ResponseType;
using C = SdCard;

// CMD6 status layout: support bits of group g at bytes 14-2g..15-2g, busy
// bits at 30-2g..31-2g, the result nibble of group g in byte 16 - (g-1)/2.
size_t support_offset(unsigned g) { return 14 - 2 * g; }
// Group 1 has its busy bits at bytes 28-29 and group 6 at bytes 18-19. As in the support words,
// function n is bit n.
size_t busy_offset(unsigned g) { return 30 - 2 * g; }
// The status block is big-endian: the byte at `off` holds functions 15-8, the next one functions
// 7-0.
uint16_t get16(const Block64& b, size_t off) { return uint16_t(b[off] << 8 | b[off + 1]); }
void put16(Block64& b, size_t off, uint16_t v)
{
    b[off] = uint8_t(v >> 8);
    b[off + 1] = uint8_t(v);
}
// Group 2 (command system) function of the vendor DDR200 mode.
constexpr unsigned kVendorDdr200 = 14;

// Two groups share a byte, the odd group in the low nibble and the even one in the high nibble, so
// the other half is preserved. Groups 3 and 4 both land in byte 15. `fn` must fit in four bits, or
// it spills into the neighbour.
void put_result(Block64& b, unsigned g, unsigned fn)
{
    uint8_t& byte = b[16 - (g - 1) / 2];
    byte = (g % 2) ? uint8_t((byte & 0xF0) | fn) : uint8_t((byte & 0x0F) | fn << 4);
}

} // namespace

// clang-format off
const SdCard::CommandTable SdCard::kSdCommands = [] {
    // Rows are placed by command index, so their order here does not matter. An index left
    // unassigned keeps a null name, which means the card has no such command.
    CommandTable t{};
    t[0]  = {"GO_IDLE_STATE",        0,  R::None, kAnyAwake, true,  &C::go_idle_state};
    t[2]  = {"ALL_SEND_CID",         0,  R::R2,   states({S::Ready}), true, &C::all_send_cid};
    t[3]  = {"SEND_RELATIVE_ADDR",   0,  R::R6,   states({S::Ident, S::Stby}), true, &C::send_relative_addr};
    t[6]  = {"SWITCH_FUNC",          10, R::R1,   kSelected, false, &C::switch_func};
    t[7]  = {"SELECT/DESELECT_CARD", 0,  R::R1b,  states({S::Stby, S::Tran, S::Data, S::Prg, S::Dis}), true, &C::select_deselect_card};
    t[8]  = {"SEND_IF_COND",         0,  R::R7,   states({S::Idle}), true, &C::send_if_cond};
    t[9]  = {"SEND_CSD",             0,  R::R2,   states({S::Stby}), true, &C::send_csd};
    t[10] = {"SEND_CID",             0,  R::R2,   states({S::Stby}), true, &C::send_cid};
    t[11] = {"VOLTAGE_SWITCH",       0,  R::R1,   states({S::Ready}), true, &C::voltage_switch};
    t[12] = {"STOP_TRANSMISSION",    0,  R::R1b,  states({S::Data, S::Rcv}), true, &C::stop_transmission};
    t[13] = {"SEND_STATUS",          0,  R::R1,   kAddressed, true, &C::send_status};
    t[15] = {"GO_INACTIVE_STATE",    0,  R::None, kAddressed, true, &C::go_inactive_state};
    t[16] = {"SET_BLOCKLEN",         2,  R::R1,   kSelected, true,  &C::set_blocklen};
    t[17] = {"READ_SINGLE_BLOCK",    2,  R::R1,   kSelected, false, &C::read_single_block};
    t[18] = {"READ_MULTIPLE_BLOCK",  2,  R::R1,   kSelected, false, &C::read_multiple_block};
    t[19] = {"SEND_TUNING_BLOCK",    2,  R::R1,   kSelected, false, &C::send_tuning_block};
    t[20] = {"SPEED_CLASS_CONTROL",  2,  R::R1b,  kSelected, false, &C::speed_class_control};
    t[22] = {"ADDRESS_EXTENSION",    2,  R::R1,   kSelected, false, &C::address_extension};
    t[23] = {"SET_BLOCK_COUNT",      2,  R::R1,   kSelected, false, &C::set_block_count};
    t[24] = {"WRITE_BLOCK",          4,  R::R1,   kSelected, false, &C::write_block_cmd};
    t[25] = {"WRITE_MULTIPLE_BLOCK", 4,  R::R1,   kSelected, false, &C::write_multiple_block};
    t[27] = {"PROGRAM_CSD",          4,  R::R1,   kSelected, false, &C::program_csd};
    t[32] = {"ERASE_WR_BLK_START",   5,  R::R1,   kSelected, false, &C::erase_start};
    t[33] = {"ERASE_WR_BLK_END",     5,  R::R1,   kSelected, false, &C::erase_end};
    t[38] = {"ERASE",                5,  R::R1b,  kSelected, false, &C::erase};
    // Legal on a locked card, since this is the command that unlocks it. SET_BLOCKLEN is accepted
    // too because the host uses it to size the lock data block.
    t[42] = {"LOCK_UNLOCK",          7,  R::R1,   kSelected, true,  &C::lock_unlock};
    t[43] = {"Q_MANAGEMENT",         1,  R::R1b,  kSelected, false, &C::q_management};
    t[44] = {"Q_TASK_INFO_A",        1,  R::R1,   kSelected, false, &C::q_task_info_a};
    t[45] = {"Q_TASK_INFO_B",        1,  R::R1,   kSelected, false, &C::q_task_info_b};
    t[46] = {"Q_RD_TASK",            1,  R::R1,   kSelected, false, &C::q_rd_task};
    t[47] = {"Q_WR_TASK",            1,  R::R1,   kSelected, false, &C::q_wr_task};
    t[48] = {"READ_EXTR_SINGLE",     11, R::R1,   kSelected, false, &C::read_extr_single};
    t[49] = {"WRITE_EXTR_SINGLE",    11, R::R1,   kSelected, false, &C::write_extr_single};
    t[58] = {"READ_EXTR_MULTI",      11, R::R1,   kSelected, false, &C::read_extr_multi};
    t[59] = {"WRITE_EXTR_MULTI",     11, R::R1,   kSelected, false, &C::write_extr_multi};
    // Idle is included because ACMD41, legal only in Idle, has to be announced by this command
    // first.
    t[55] = {"APP_CMD",              8,  R::R1,   states({S::Idle, S::Stby, S::Tran, S::Data, S::Rcv, S::Prg, S::Dis}), true, &C::app_cmd};
    return t;
}();

// The same index can mean different commands in the two tables: 13 is SEND_STATUS in the other one
// and SD_STATUS here.
const SdCard::CommandTable SdCard::kSdAppCommands = [] {
    CommandTable t{};
    t[6]  = {"SET_BUS_WIDTH",        8,  R::R1,   kSelected, false, &C::set_bus_width_acmd};
    t[13] = {"SD_STATUS",            8,  R::R1,   kSelected, false, &C::sd_status_acmd};
    t[18] = {"SECURE_READ_MULTI_BLOCK",  8, R::R1,  kSelected, false, &C::secure_read_multi_block};
    t[25] = {"SECURE_WRITE_MULTI_BLOCK", 8, R::R1,  kSelected, false, &C::secure_write_multi_block};
    t[26] = {"SECURE_WRITE_MKB",     8,  R::R1,   kSelected, false, &C::secure_write_mkb};
    t[38] = {"SECURE_ERASE",         8,  R::R1b,  kSelected, false, &C::secure_erase};
    t[41] = {"SD_SEND_OP_COND",      8,  R::R3,   states({S::Idle}), true, &C::sd_send_op_cond};
    t[42] = {"SET_CLR_CARD_DETECT",  8,  R::R1,   kSelected, true,  &C::set_clr_card_detect};
    t[43] = {"GET_MKB",              8,  R::R1,   kSelected, false, &C::get_mkb};
    t[44] = {"GET_MID",              8,  R::R1,   kSelected, false, &C::get_mid};
    t[45] = {"SET_CER_RN1",          8,  R::R1,   kSelected, false, &C::set_cer_rn1};
    t[46] = {"GET_CER_RN2",          8,  R::R1,   kSelected, false, &C::get_cer_rn2};
    t[47] = {"SET_CER_RES2",         8,  R::R1,   kSelected, false, &C::set_cer_res2};
    t[48] = {"GET_CER_RES1",         8,  R::R1,   kSelected, false, &C::get_cer_res1};
    t[49] = {"CHANGE_SECURE_AREA",   8,  R::R1b,  kSelected, false, &C::change_secure_area};
    t[51] = {"SEND_SCR",             8,  R::R1,   kSelected, false, &C::send_scr};
    return t;
}();
// clang-format on

void SdCard::send_if_cond(uint32_t arg, Reply& r)
{
    if (!profile_.answers_cmd8) { // a version 1.x card does not know CMD8
        reject(r);
        return;
    }
    // Only the 2.7-3.6 V range (VHS 1) is answered.
    if (((arg >> 8) & 0xF) != 1) {
        // Returning here leaves `cmd8_seen_` as it was, so this CMD8 does not count as the one
        // sd_send_op_cond demands for a high-capacity card.
        r.silent = true;
        return;
    }
    cmd8_seen_ = true;
    // Echoes the check pattern and the voltage field: argument 0x1AA is answered with 0x1AA. A PCI
    // Express card asked with 0x31AA answers 0x31AA, other cards still 0x1AA.
    r.word = arg & 0xFFF;
    // SD Express: PCI Express availability (bit 12) and 1.2 V support (bit 13)
    // are answered only when the host asks with them.
    constexpr uint32_t kPcieBits = 0x3000, kPcieAvailable = 0x1000;
    // Reassigned by each CMD8 answered, so a later one without bit 12 withdraws the offer.
    pcie_offered_ = profile_.pcie && (arg & kPcieAvailable);
    if (profile_.pcie)
        r.word |= arg & kPcieBits;
}

// The host polls this command until the answer carries the busy bit, which here means
// initialisation is finished. Nothing is scheduled: each poll compares the clock with the time of
// the first real request.
void SdCard::sd_send_op_cond(uint32_t arg, Reply& r)
{
    const uint32_t asked = arg & ocr::kVoltageWindow;
    const uint32_t window = asked & profile_.ocr;
    if (asked && !window) { // no common voltage: the card gives up
        state_ = CardState::Inactive;
        r.silent = true;
        return;
    }
    // The answer for each early return below: the voltage window alone, without `kBusy`, so the
    // host has to ask again.
    r.word = profile_.ocr & ocr::kVoltageWindow;
    if (!asked) // inquiry: report the window, start nothing
        return;
    // Only the first request that names a voltage starts the timer; later polls must not restart
    // it, or the card would never finish. With an init_time of 300 and a first request at 1000, a
    // poll at 1299 is still busy and one at 1300 can complete.
    if (init_started_ == kForever)
        init_started_ = now();
    bool done = now() - init_started_ >= profile_.init_time;
    // A high-capacity card finishes only for a host that sent CMD8 and HCS;
    // an SDUC card also needs HO2T.
    if ((profile_.ocr & ocr::kCcs) && (!cmd8_seen_ || !(arg & ocr::kCcs)))
        done = false;
    // Updated on each request that gets past the inquiry check, so a host that adds HO2T later
    // clears it. The timer keeps running meanwhile, and such a host may be accepted at once.
    host_without_ho2t_ = (profile_.ocr & ocr::kCo2t) && !(arg & ocr::kCo2t);
    if (host_without_ho2t_)
        done = false;
    if (!done)
        return;
    ocr_ = ocr::kBusy | window | (profile_.ocr & (ocr::kCcs | ocr::kUhs2 | ocr::kCo2t));
    // 1.8 V signalling is granted only if host and card both support it, CMD8 was seen and the
    // card is still at 3.3 V. voltage_switch relies on this bit in `ocr_`.
    if ((arg & ocr::kS18a) && (profile_.ocr & ocr::kS18a) && signalling_ == Voltage::V3_3 && cmd8_seen_)
        ocr_ |= ocr::kS18a;
    // Leaving Idle makes CMD2 and CMD11 legal, and a further ACMD41 illegal.
    state_ = CardState::Ready;
    r.word = ocr_;
}

void SdCard::voltage_switch(uint32_t, Reply& r)
{
    if (!(ocr_ & ocr::kS18a)) {
        reject(r);
        return;
    }
    const FaultKind k = cmd_fault_ ? cmd_fault_->kind : FaultKind::NoResponse;
    // With this fault the command is still answered normally, but the switch sequence never
    // starts.
    if (cmd_fault_ && k == FaultKind::SwitchLinesStayHigh)
        return;
    // Only the first stage is entered here; `signalling_` is left alone.
    vswitch_ = VoltageSwitch::LinesLow;
    vswitch_hold_ = cmd_fault_ && k == FaultKind::SwitchLinesHeldLow;
}

// Address 0 is skipped because CMD7 uses it to deselect cards: a zero profile address becomes 1,
// and 0xFFFF is followed by 1.
void SdCard::send_relative_addr(uint32_t, Reply&)
{
    // The first address is the profile's; asking again publishes the next one. Over
    // UHS-II the address is the node id the link enumerated.
    if (tran_ && uhs2_ && profile_.uhs2_rca_is_node)
        rca_ = uint16_t(uhs2_->node_id());
    else if (state_ == CardState::Ident)
        rca_ = profile_.rca ? profile_.rca : 1;
    else
        rca_ = uint16_t(rca_ + 1) ? uint16_t(rca_ + 1) : 1;
    state_ = CardState::Stby;
}

// Each group is judged separately and its result written into a copy of the profile's status
// block, but a switch is all or nothing. Bit 31 of the argument selects switch over query, and
// each group has one nibble, group 1 lowest. For example, 0x80FFFFF1 switches group 1 to function
// 1 and leaves the others as they are.
void SdCard::switch_func(uint32_t arg, Reply& r)
{
    Block64 st = profile_.switch_status;
    // At 3.3 V only default and high speed are offered, at the default
    // drive strength and current limit.
    if (signalling_ == Voltage::V3_3) {
        put16(st, support_offset(1), get16(st, support_offset(1)) & 0x0003);
        put16(st, support_offset(2), get16(st, support_offset(2)) & 0x0001);
        put16(st, support_offset(3), get16(st, support_offset(3)) & 0x0001);
        put16(st, support_offset(4), get16(st, support_offset(4)) & 0x0001);
    }
    const bool set = arg >> 31;
    // Collects the requested functions without touching `functions_`, so a refusal in a later
    // group needs no undoing.
    std::array<uint8_t, 6> chosen = functions_;
    bool valid = true;
    for (unsigned g = 1; g <= 6; ++g) {
        const unsigned fn = (arg >> (4 * (g - 1))) & 0xF;
        // Nibble 0xF asks for no change, and the group then reports its current function.
        unsigned result = functions_[g - 1];
        if (fn != 0xF) {
            const bool supported = get16(st, support_offset(g)) & (1u << fn);
            const bool busy = get16(st, busy_offset(g)) & (1u << fn);
            // A busy function is reported by a query; a switch to it fails.
            result = supported && !(set && busy) ? fn : 0xF;
            valid = valid && result != 0xF;
            chosen[g - 1] = uint8_t(fn);
        }
        put_result(st, g, result);
    }
    // Overwrites groups that passed on their own. At 3.3 V, 0x80FFFF41 asks for function 1 in
    // group 1 and the unsupported 4 in group 2, so byte 16 ends up as 0xFF.
    if (set && !valid) // a refused switch changes nothing, in any group
        for (unsigned g = 1; g <= 6; ++g)
            if (((arg >> (4 * (g - 1))) & 0xF) != 0xF)
                put_result(st, g, 0xF);
    // The block is sent for refused switches and queries as well. It must be opened before the
    // `xfer_` fields below are set, as they belong to this transfer.
    open_read(std::vector<uint8_t>(st.begin(), st.end()), r);
    if (set && valid) {
        functions_ = chosen;
        static constexpr Timing k18[] = {Timing::Sdr12, Timing::Sdr25, Timing::Sdr50, Timing::Sdr104, Timing::Ddr50, Timing::Ddr200};
        static constexpr Timing k33[] = {Timing::DefaultSpeed, Timing::HighSpeed};
        const unsigned g1 = functions_[0];
        // The status block still goes out in the old mode; the new one starts after it.
        // Group 2 function 14 (vendor DDR200, offered at 1.8 V only) overrides group 1.
        xfer_.switch_mode = true;
        // The group 1 function number is the table index, so function 3 at 1.8 V gives Sdr104. A
        // request that leaves group 1 alone picks the mode from its current function.
        xfer_.next_mode = signalling_ == Voltage::V1_8 ? k18[g1] : k33[g1];
        if (functions_[1] == kVendorDdr200)
            xfer_.next_mode = Timing::Ddr200;
    }
}

void SdCard::send_tuning_block(uint32_t, Reply& r)
{
    if (mode_ != Timing::Sdr50 && mode_ != Timing::Sdr104 && mode_ != Timing::Ddr200) {
        reject(r);
        return;
    }
    open_read(tuning_block(64), r);
}

void SdCard::speed_class_control(uint32_t, Reply& r)
{
    if (!(profile_.scr[3] & 0x01)) { // SCR CMD_SUPPORT: CMD20
        reject(r);
        return;
    }
    // The card stays in Prg with DAT0 low for one page-program time; the argument is ignored.
    state_ = CardState::Prg;
    r.busy = profile_.write.page_program;
}

void SdCard::address_extension(uint32_t arg, Reply& r)
{
    if (!(profile_.ocr & ocr::kCo2t)) {
        reject(r);
        return;
    }
    // Kept for the next data command as block address bits 37:32: a value of 1 adds 0x100000000 to
    // the 32-bit address.
    address_ext_ = arg & 0x3F;
}

void SdCard::set_bus_width_acmd(uint32_t arg, Reply& r)
{
    // Only the low two bits count. Values 1 and 3 leave the width unchanged and report an illegal
    // command in this response.
    switch (arg & 3) {
    case 0: width_ = 1; break;
    case 2: width_ = 4; break;
    default: r.errors |= status::kIllegalCommand; break;
    }
}

void SdCard::sd_status_acmd(uint32_t, Reply& r)
{
    Block64 s = profile_.sd_status;
    // Patched into a copy, since the profile cannot know the current width. The code 2 for four
    // lines matches the ACMD6 argument.
    set_field(s, 511, 510, width_ == 4 ? 2 : 0); // DAT_BUS_WIDTH
    open_read(std::vector<uint8_t>(s.begin(), s.end()), r);
}

// Accepted without an error, but the argument has no effect.
void SdCard::set_clr_card_detect(uint32_t, Reply&) {}

void SdCard::send_scr(uint32_t, Reply& r)
{
    // Sent exactly as the profile stores it, so the CMD20 support bit the host reads is the one
    // speed_class_control tests.
    open_read(std::vector<uint8_t>(profile_.scr.begin(), profile_.scr.end()), r);
}

} // namespace hwsim::cards
