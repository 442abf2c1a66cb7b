// A Memory Stick PRO-family card (PRO, PRO-HG, XC) at the TPC level.
//
// The card keeps a register file reached through a read and a write window
// (SET_RW_REG_ADRS, READ_REG, WRITE_REG), runs one-byte commands (SET_CMD) and
// extended commands (EX_SET_CMD), moves data with READ/WRITE_LONG_DATA (512
// bytes), their 2K forms (2048 bytes) and READ/WRITE_SHORT_DATA (32 bytes),
// and reports through INT. Its data lives in a Media store.
//
// Rules chosen where the standard leaves room (README.md, "Memory Stick"):
// - After power-up the card talks on the serial bus; writing the system
//   parameter register (0x10) switches it, once the TPC has ended, to the 4-bit
//   (0x00) or, on a card whose interface mode is 7, the 8-bit (0x40) parallel
//   bus. A TPC on other lines than the card's, or above its clock limit,
//   arrives with a CRC error and does nothing.
// - INT reads 0 until the start-up ends (profile startup_time after power-up),
//   then the start-up outcome; afterwards every command sets it: CED when done,
//   BREQ while data are due, CED|ERR when refused or failed, CED|CMDNK for a
//   command the card does not take (unknown, out of range, a new command while
//   a data command is open).
// - Data commands count in 512-byte sectors, the 2K forms too (start and
//   count multiples of 4). A data TPC without an open command in its
//   direction gets no handshake (the host's ready time-out).
// - EX_SET_CMD writes its count and address into the parameter registers
//   (0x11-0x16) and then runs the command as SET_CMD does: every command
//   takes either form (STOP too, while a data command is open).
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "faults.h"
#include "media.h"
#include "ms_bus.h"
#include "ms_profile.h"

namespace hwsim::cards {

// Card registers reached through the window.
namespace msreg {
constexpr uint8_t kInt = 0x01, kStatus0 = 0x02, kStatus1 = 0x03, kType = 0x04, kIfMode = 0x05, kCategory = 0x06,
                  kClass = 0x07, kSysParam = 0x10, kDataCount = 0x11, kDataAddress = 0x13, kTpcParam = 0x17;
constexpr size_t kCount = 0x20;
constexpr uint8_t kSysParam4Bit = 0x00, kSysParam8Bit = 0x40, kSysParamSerial = 0x80;
// A big-endian field of `bytes` bytes (registers and command parameters).
inline uint32_t be(const uint8_t* p, unsigned bytes)
{
    uint32_t v = 0;
    for (unsigned i = 0; i < bytes; i++)
        v = v << 8 | p[i];
    return v;
}
} // namespace msreg

// Commands (SET_CMD codes below 0x40 except the extended data and MagicGate codes).
namespace mscmd {
constexpr uint8_t kFormat = 0x10, kPowerClass = 0x16, kReadData = 0x20, kWriteData = 0x21, kReadAttribute = 0x24,
                  kStop = 0x25, kRead2k = 0x27, kWrite2k = 0x28;
constexpr uint8_t kMgChallenge = 0x40, kMgLeafId = 0x41, kMgEkb = 0x42, kMgHostChallenge = 0x43,
                  kMgResponseChallenge = 0x44, kMgResponse = 0x45, kMgSetIcv = 0x46, kMgGetIcv = 0x47;
} // namespace mscmd

class MsCard final : public MsBus {
public:
    MsCard(MsProfile profile, Scheduler& clock, std::unique_ptr<Media> media = nullptr);

    // --- MsBus ---
    bool present() const override { return present_; }
    void set_power(bool on) override;
    void set_clock(uint32_t hz) override { clock_hz_ = hz; }
    void set_bus_width(unsigned width) override { host_width_ = width; }
    MsResult run_tpc(uint8_t code, uint8_t* data, size_t len) override;
    uint8_t int_reg() const override;

    // --- test side ---
    void set_present(bool present) { present_ = present; }
    const MsProfile& profile() const { return profile_; }
    Media& media() { return *media_; }
    // A fault whose `app` is set names a card command (SET_CMD, EX_SET_CMD) rather than a
    // TPC: CardError answers it CED|ERR, CommandNotAcknowledged CED|CMDNK.
    FaultPlan& faults() { return faults_; }
    // XC: the power class the card runs in, 0 from power-up until a change to another.
    unsigned power_class() const { return power_class_; }
    // The card loses power after `tpcs` more TPCs (0: never); it comes back at
    // the host's next power cycle.
    void lose_power_after(unsigned tpcs) { power_loss_countdown_ = tpcs; }
    // The format ends with ERR once its progress reaches `step` (0: never).
    void fail_format_at(uint32_t step) { format_fail_step_ = step; }
    // The format's progress stops at `step` (0: never) while INT keeps asking for a
    // progress read (BREQ) one step time after the last one: a card that never finishes.
    void stall_format_at(uint32_t step) { format_stall_step_ = step; }
    unsigned width() const { return width_; }
    // The bus time of `len` data bytes at the current width and clock (handshake included).
    Nanoseconds bus_time(size_t len) const;
    uint32_t clock_hz() const { return clock_hz_; }

    struct Stats {
        unsigned ex_set_cmds = 0; // extended commands accepted
        unsigned stops = 0;
        unsigned pages_read = 0, pages_written = 0; // 512-byte sectors moved
        unsigned violations = 0; // host faults: a command while one is open, data without a command
        uint8_t last_cmd = 0;
        uint16_t last_count = 0;
        uint32_t last_address = 0;
    };
    const Stats& stats() const { return stats_; }
    // The last MagicGate message the card received (short data or ICV pages).
    const std::vector<uint8_t>& mg_received() const { return mg_received_; }
    // What the card's last MagicGate read command sent (deterministic: the toy
    // protocol of ms_magicgate.cpp), for tests that check every byte.
    const std::vector<uint8_t>& mg_sent() const { return mg_out_; }
    bool mg_authenticated() const { return mg_auth_; }
    // The toy protocol's answer a host must send for the response step (SEND
    // KEY 0x35): the card's challenge bytes 0-7 combined with its key.
    void mg_response_for(const uint8_t challenge[8], uint8_t out[8]) const;

private:
    // What the open command moves.
    enum class Op : uint8_t { none, read, write, attribute, format, mg_read, mg_write };

    const MsProfile profile_;
    Scheduler& clock_;
    std::unique_ptr<Media> media_;
    const std::vector<uint8_t> attributes_;
    FaultPlan faults_;
    Stats stats_;

    bool present_ = true;
    bool powered_ = false;
    bool dead_ = false; // lost power by injection: silent until the next power cycle
    Nanoseconds power_on_at_ = 0;
    uint32_t clock_hz_ = 0;
    unsigned host_width_ = 1;
    unsigned width_ = 1;
    std::array<uint8_t, msreg::kCount> regs_{};
    uint8_t rd_start_ = 0, rd_count_ = 0, wr_start_ = 0, wr_count_ = 0;
    bool startup_reported_ = false;
    uint8_t int_ = 0;
    Nanoseconds int_at_ = 0;
    unsigned power_loss_countdown_ = 0;

    // The open command.
    Op op_ = Op::none;
    uint8_t cmd_ = 0;
    uint8_t power_class_ = 0;
    uint64_t pos_ = 0;       // next sector (data) or byte offset (attribute, MagicGate)
    uint32_t remaining_ = 0; // sectors still due
    Nanoseconds ready_at_ = 0;     // the next page is ready (read) or may come (write)
    Nanoseconds programmed_at_ = 0; // every page received is programmed

    // Format.
    Nanoseconds format_start_ = 0;
    void settle_format(Nanoseconds now);
    bool format_quick_ = false;
    uint32_t format_fail_step_ = 0;
    uint32_t format_stall_step_ = 0;
    // The progress last read: INT stays low until the next step (or the end) is reached.
    uint32_t format_read_ = UINT32_MAX;
    Nanoseconds format_read_at_ = 0; // when the progress was last read

    // MagicGate.
    std::vector<uint8_t> mg_received_;
    std::vector<uint8_t> mg_out_; // what the open MagicGate read sends
    uint8_t mg_nonce_[8] = {};
    uint8_t mg_host_challenge_[8] = {};
    unsigned mg_challenges_ = 0;
    bool mg_auth_ = false;
    uint8_t icv_sector_ = 0;
    std::vector<std::vector<uint8_t>> icv_;

    void reset_state();
    void raise(uint8_t bits, Nanoseconds at) { int_ = bits, int_at_ = at; }
    bool lines_ok() const;
    bool read_only() const;
    MsResult fault_result(const Fault& f, Nanoseconds t);

    // TPC handlers (ms_card.cpp). Commands raise INT (bits and time) themselves.
    void tpc_set_cmd(uint8_t cmd, Nanoseconds end);
    void tpc_ex_set_cmd(const uint8_t* p, Nanoseconds end);
    void command(uint8_t cmd, Nanoseconds end, bool extended);
    bool tpc_long_data(uint8_t code, uint8_t* data, size_t len, Nanoseconds start, Nanoseconds* wait, Nanoseconds* to_int);
    bool tpc_short_data(uint8_t code, uint8_t* data, size_t len, Nanoseconds end, Nanoseconds* to_int);

    // Commands (ms_commands.cpp).
    void refuse(Nanoseconds end, uint8_t bits) { raise(uint8_t(msint::kCed | bits), end); }
    void start_data(uint8_t cmd, uint32_t address, uint16_t count, Nanoseconds end);
    void start_attribute(Nanoseconds end);
    void stop(Nanoseconds end);
    void change_power_class(Nanoseconds end);
    void start_format(uint16_t count, Nanoseconds end);
    uint32_t format_progress(Nanoseconds now) const;
    uint8_t format_int(Nanoseconds now) const;

    // MagicGate (ms_magicgate.cpp).
    void mg_command(uint8_t cmd, uint32_t entry, Nanoseconds end);
    void mg_take(const uint8_t* data, size_t len) { mg_received_.assign(data, data + len); }
    // A short MagicGate message arrived for the open command; false: the card refuses it.
    bool mg_short_written(const uint8_t* data, size_t len);
    uint8_t mg_key(unsigned i) const { return profile_.card_id[i & 15]; }
};

} // namespace hwsim::cards
