// An SD or MMC card on the legacy bus: the state machine of the standards,
// driven through the SdBus interface, with registers from a CardProfile and
// data in a Media store.
//
// Commands are looked up in one table per protocol (sd_commands.cpp,
// mmc_commands.cpp): each entry gives the standard's name, the command class,
// the response type, the states in which the command is legal, whether a
// locked card accepts it, and its handler. The handlers are named after the
// standard's commands. Everything else (framing, status word, electrical
// checks, faults) is done here once for all commands.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <vector>

#include "card_status.h"
#include "cprm.h"
#include "faults.h"
#include "media.h"
#include "profile.h"
#include "sd_bus.h"
#include "uhs2_link.h"

namespace hwsim::cards {

class SdCard final : public SdBus {
public:
    // `clock` is read only (now()); the card schedules nothing. A null
    // `media` gives an empty sparse store.
    SdCard(const Scheduler& clock, CardProfile profile, std::unique_ptr<Media> media = nullptr);
    // The UHS-II link and the fault plan hold on to the card: it stays where it was built.
    SdCard(const SdCard&) = delete;
    SdCard& operator=(const SdCard&) = delete;

    // SdBus
    bool present() const override { return present_; }
    bool write_protect_switch() const override { return wp_switch_; }
    void set_power(bool on, Voltage vdd) override;
    void leave_slot() override;
    void set_clock(uint32_t hz) override;
    void set_bus_width(unsigned width) override { bus_.width = width; }
    void set_signalling(Voltage v) override { bus_.signalling = v; }
    void set_timing(Timing t) override { bus_.timing = t; }
    void set_sample_phase(unsigned phase) override { bus_.sample_phase = phase % kPhaseCount; }
    void set_drive_phase(unsigned phase) override { bus_.drive_phase = phase % kPhaseCount; }
    const BusConditions& conditions() const override { return bus_; }
    // The clock the last data block moved at (0: none yet): what the card runs at while
    // transferring, also when the host stops the clock between transfers.
    uint32_t data_clock_hz() const { return data_clock_hz_; }
    CommandResult command(uint8_t index, uint32_t argument) override;
    DataResult read_block(uint8_t* buf, size_t len) override;
    DataResult write_block(const uint8_t* buf, size_t len) override;
    LineLevels lines() const override;
    bool start_pcie() override;
    Uhs2Bus* uhs2() override { return uhs2_.get(); }
    Uhs2Link* uhs2_link() { return uhs2_.get(); }

    // The slot, as a user handles it.
    // A card put into a powered slot powers up at once.
    void insert();
    void remove();
    void set_write_protect_switch(bool on) { wp_switch_ = on; }

    FaultPlan& faults() { return faults_; }
    Media& media() { return *media_; }
    const CardProfile& profile() const { return profile_; }
    // Current register contents (CMD27 and CMD42 change non-volatile ones,
    // CMD6 volatile ones).
    const Reg128& csd() const { return csd_; }
    const ExtCsd& ext_csd() const { return ext_csd_; }
    CardState state() const;
    uint16_t rca() const { return rca_; }
    unsigned width() const { return width_; }
    Timing mode() const { return mode_; }
    Voltage signalling() const { return signalling_; }
    bool locked() const { return locked_; }
    // SD Express: the card went over to PCI Express and is off the SD bus.
    bool on_pcie() const { return on_pcie_; }
    // An SDUC card whose last ACMD41 came without HO2T: a host that does not take ultra
    // capacity cards, for which the card stays busy. Kept across power cycles.
    bool refused_host_without_ho2t() const { return host_without_ho2t_; }
    const std::vector<uint8_t>& password() const { return password_; }
    // The protected area and key exchange (cprm.h).
    CprmState& cprm() { return cprm_; }

    // One row of a protocol's command table.
    struct Reply;
    using Handler = void (SdCard::*)(uint32_t arg, Reply& r);
    struct CommandSpec {
        const char* name = nullptr; // the standard's name; null: no such command
        uint8_t cls = 0;
        ResponseType response = ResponseType::None;
        uint16_t states = 0; // state_bit()s in which the command is legal
        bool when_locked = false;
        Handler handler = nullptr;
    };
    using CommandTable = std::array<CommandSpec, 64>;

    // What a handler decides about its command.
    struct Reply {
        bool silent = false;   // the card sends nothing (not addressed, or the standard says so)
        uint32_t word = 0;     // R3/R6/R7 payload
        uint32_t errors = 0;   // status bits reported in this response
        uint32_t later = 0;    // status bits reported in the next response
        const uint8_t* reg = nullptr; // R2: the 16 register bytes
        Nanoseconds busy = 0;  // R1b: DAT0 low after the response
        bool word_as_is = false; // R1 carries `word` (the task status) instead of the card status
    };

    // SD command queueing and the extension registers (queue_commands.cpp,
    // extension_registers.cpp).
    static constexpr unsigned kMaxTasks = 32;
    // Tasks the card takes; 0 without command queueing.
    unsigned queue_depth() const;
    // Tasks announced and not yet executed, and those of them the card has ready.
    uint32_t queued_tasks() const;
    uint32_t task_status() const;
    // Blocks in the write cache, not yet on the media.
    size_t cached_blocks() const { return cache_.size(); }
    // What a read of the card returns: the media with the write cache's blocks over it.
    void read_through_cache(uint64_t offset, uint8_t* buf, size_t len) const;
    // A byte of an extension-register function page (0 general information, 1 power
    // management, 2 performance enhancement).
    uint8_t extension_register(unsigned fno, unsigned addr) const;
    // The vendor security function (security_function.cpp): its exchange state (0 ready
    // for a message, 1 waiting for the message's payload, 2 answer payload ready, 3 answer
    // page ready) and the last message the host sent (header page, then payload).
    uint8_t security_state() const { return security_.state; }
    const std::vector<uint8_t>& security_message() const { return security_.message; }

private:
    friend class Uhs2Link;

    static const CommandTable kSdCommands;
    static const CommandTable kSdAppCommands;
    static const CommandTable kMmcCommands;

    // A data transfer the last command opened.
    struct Transfer {
        enum class Dir : uint8_t { None, Read, Write } dir = Dir::None;
        bool media = false;         // media blocks, else `buffer`
        std::vector<uint8_t> buffer; // register block to send, or received block
        size_t block_len = 0;
        uint64_t address = 0;       // media: byte offset of the next block
        uint32_t blocks_left = 0;   // 0: open until CMD12
        unsigned block = 0;         // blocks moved so far
        std::vector<uint8_t>* area = nullptr; // blocks of a store other than the media
        uint8_t command = 0;        // what opened it, for faults
        bool app = false;
        unsigned occurrence = 0;
        bool bus_test = false;      // MMC bus test: any width, any length up to 8
        void (SdCard::*on_written)() = nullptr; // buffer writes: act on the block
        Nanoseconds sent_by = 0;    // single-block read: the block is on the bus by then,
                                    // taken by the host or not
        bool switch_mode = false;   // CMD6: the bus mode changes once the status block is out
        Timing next_mode = Timing::DefaultSpeed;
        bool prefetched = false;    // a queued read task: its data waits in the card
        Nanoseconds task_wait = 0;  // a queued task executed before it was ready: its first
                                    // block waits this long
        Nanoseconds card_ready = 0; // media read: the card had the last block sent ready then
    };

    // One command-queue task: announced by CMD44 (count, direction) and CMD45 (address).
    struct Task {
        bool announced = false;  // CMD44 seen, waiting for its CMD45
        bool queued = false;     // CMD45 seen: waits for execution
        bool read = false;
        uint32_t blocks = 0;
        uint32_t address = 0;    // CMD45 argument
        uint32_t address_ext = 0; // SDUC address bits 37:32 from CMD44
        Nanoseconds ready_at = 0;
        uint64_t order = 0;      // CMD45 sequence number: sequential mode runs by it
    };
    static constexpr unsigned kFunctionPage = 512;
    static constexpr unsigned kFunctions = 3;

    enum class VoltageSwitch : uint8_t { None, LinesLow, ClockStopped, Done, Failed };

    // sd_card.cpp: framing and status
    void power_up();
    void reset_volatile();
    void settle();
    uint32_t status_word() const;
    bool addressed(uint32_t arg) const { return (arg >> 16) == rca_; }
    Nanoseconds now() const { return clock_.now(); }
    Timing wire_timing() const;
    bool frame_garbled(bool host_receives) const;
    bool data_garbled(bool host_receives) const;
    uint32_t clean_clock_limit() const;
    void finish_response(const CommandSpec& entry, uint8_t index, uint32_t status_before, Reply& r,
                         CommandResult& out);
    void lose_power();
    void reject(Reply& r);
    // TRANS_ABORT or a reset of the host's UHS-II block: an open transfer ends where it
    // is, what was received is programmed.
    void abandon_transfer();

    // data_path.cpp: transfers
    void open_read(std::vector<uint8_t> block, Reply& r);
    void open_write(size_t len, void (SdCard::*on_written)(), Reply& r);
    void open_media(bool write, uint32_t arg, uint32_t count, Reply& r);
    bool media_address(uint32_t arg, uint64_t* offset, Reply& r) const;
    bool write_protected() const;
    void end_transfer();
    bool data_block_starts(Transfer::Dir dir, const Fault** fault);
    void note_block_send(Nanoseconds response_time);
    // False when the media store failed.
    bool read_media_block(uint8_t* buf);
    bool write_media_block(const uint8_t* buf);
    void flush_cache();
    // When the cache's write-back has programmed every page it took (now, or later).
    Nanoseconds cache_written_back() { return writeback_.drain(now()); }
    // A media write ended at `at`: when the card takes the next block, DAT0 busy until then
    // (without the cache: everything received programmed).
    Nanoseconds write_ended(Nanoseconds at);
    bool sd_cache_on() const;
    bool write_cache_on() const; // SD or eMMC: written blocks go to the cache

    // common_commands.cpp: commands SD and MMC share
    void go_idle_state(uint32_t arg, Reply& r);
    void all_send_cid(uint32_t arg, Reply& r);
    void select_deselect_card(uint32_t arg, Reply& r);
    void send_csd(uint32_t arg, Reply& r);
    void send_cid(uint32_t arg, Reply& r);
    void stop_transmission(uint32_t arg, Reply& r);
    void send_status(uint32_t arg, Reply& r);
    void go_inactive_state(uint32_t arg, Reply& r);
    void set_blocklen(uint32_t arg, Reply& r);
    void read_single_block(uint32_t arg, Reply& r);
    void read_multiple_block(uint32_t arg, Reply& r);
    void set_block_count(uint32_t arg, Reply& r);
    void write_block_cmd(uint32_t arg, Reply& r);
    void write_multiple_block(uint32_t arg, Reply& r);
    void program_csd(uint32_t arg, Reply& r);
    void erase_start(uint32_t arg, Reply& r);
    void erase_end(uint32_t arg, Reply& r);
    void erase(uint32_t arg, Reply& r);
    void lock_unlock(uint32_t arg, Reply& r);
    void app_cmd(uint32_t arg, Reply& r);
    void csd_written();

    // queue_commands.cpp: command queueing
    void q_management(uint32_t arg, Reply& r);
    void q_task_info_a(uint32_t arg, Reply& r);
    void q_task_info_b(uint32_t arg, Reply& r);
    void q_rd_task(uint32_t arg, Reply& r);
    void q_wr_task(uint32_t arg, Reply& r);
    void execute_task(bool write, uint32_t arg, Reply& r);
    bool blocked_by_queue(uint8_t index, bool app) const;
    bool queue_on() const;
    bool sequential_queue() const;
    bool oldest_task(unsigned id) const;
    void clear_queue();
    Nanoseconds task_latency(const Task& t) const;

    // extension_registers.cpp: CMD48/CMD49 and the functions behind them
    bool has_extension_registers() const;
    void reset_functions();
    void read_extr_single(uint32_t arg, Reply& r);
    void write_extr_single(uint32_t arg, Reply& r);
    void extr_written();
    void settle_functions();
    uint8_t writable_mask(unsigned fno, unsigned addr) const;
    void function_changed(unsigned fno, unsigned addr, uint8_t before);
    // security_function.cpp: the vendor security function, CMD58/CMD59
    bool security_function(unsigned fno) const;
    void security_read_single(unsigned addr, unsigned len, Reply& r);
    void security_write_single(uint32_t arg, Reply& r);
    void security_page_written();
    void security_payload_written();
    void security_answer();
    void read_extr_multi(uint32_t arg, Reply& r);
    void write_extr_multi(uint32_t arg, Reply& r);

    // lock.cpp: CMD42 data block
    void lock_block_written();

    // cprm.cpp: content protection application commands
    void secure_read_multi_block(uint32_t arg, Reply& r);
    void secure_write_multi_block(uint32_t arg, Reply& r);
    void secure_write_mkb(uint32_t arg, Reply& r);
    void secure_erase(uint32_t arg, Reply& r);
    void get_mkb(uint32_t arg, Reply& r);
    void get_mid(uint32_t arg, Reply& r);
    void set_cer_rn1(uint32_t arg, Reply& r);
    void get_cer_rn2(uint32_t arg, Reply& r);
    void set_cer_res2(uint32_t arg, Reply& r);
    void get_cer_res1(uint32_t arg, Reply& r);
    void change_secure_area(uint32_t arg, Reply& r);
    void cer_rn1_written();
    void cer_res2_written();
    bool cprm_authenticated(Reply& r);
    std::vector<uint8_t>& protected_area();
    uint64_t media_id() const;
    void open_area(bool write, std::vector<uint8_t>* area, uint32_t arg, Reply& r);

    // sd_commands.cpp
    void send_if_cond(uint32_t arg, Reply& r);
    void voltage_switch(uint32_t arg, Reply& r);
    void send_relative_addr(uint32_t arg, Reply& r);
    void switch_func(uint32_t arg, Reply& r);
    void send_tuning_block(uint32_t arg, Reply& r);
    void speed_class_control(uint32_t arg, Reply& r);
    void address_extension(uint32_t arg, Reply& r);
    void set_bus_width_acmd(uint32_t arg, Reply& r);
    void sd_status_acmd(uint32_t arg, Reply& r);
    void sd_send_op_cond(uint32_t arg, Reply& r);
    void set_clr_card_detect(uint32_t arg, Reply& r);
    void send_scr(uint32_t arg, Reply& r);

    // mmc_commands.cpp
    void send_op_cond(uint32_t arg, Reply& r);
    void set_relative_addr(uint32_t arg, Reply& r);
    void mmc_switch(uint32_t arg, Reply& r);
    void send_ext_csd(uint32_t arg, Reply& r);
    void bustest_r(uint32_t arg, Reply& r);
    void bustest_w(uint32_t arg, Reply& r);
    void mmc_send_tuning_block(uint32_t arg, Reply& r);
    void bustest_written();
    void update_mmc_mode();
    bool has_ext_csd() const;

    const Scheduler& clock_;
    CardProfile profile_;
    std::unique_ptr<Uhs2Link> uhs2_; // UHS-II lanes, for a UHS-II card
    bool tran_ = false;              // the command or block came over SD-TRAN, not the legacy bus
    size_t tran_block_len_ = 512;    // the block length of the SD-TRAN data command in progress
    std::unique_ptr<Media> media_;
    FaultPlan faults_;
    bool present_ = true;
    bool wp_switch_ = false;
    BusConditions bus_;
    uint32_t data_clock_hz_ = 0;

    // Non-volatile: kept across power cycles.
    Reg128 csd_;
    std::vector<uint8_t> password_;

    // Volatile: lost at power-off.
    CardState state_ = CardState::Idle;
    bool powered_ = false;
    bool locked_ = false;
    uint16_t rca_ = 0;
    unsigned width_ = 1;
    Timing mode_ = Timing::DefaultSpeed;
    Voltage signalling_ = Voltage::V3_3;
    ExtCsd ext_csd_{};
    size_t block_len_ = 512;
    bool app_pending_ = false;
    bool cmd8_seen_ = false;
    bool host_without_ho2t_ = false;
    bool pcie_offered_ = false;    // the last CMD8 answer offered PCI Express
    bool on_pcie_ = false;         // handed over: silent on the SD bus
    bool host_high_capacity_ = false;
    Nanoseconds init_started_ = kForever;
    uint32_t ocr_ = 0;
    uint32_t pending_errors_ = 0;  // reported in the next response
    Nanoseconds busy_until_ = 0;
    uint32_t block_count_ = 0;     // CMD23, for the next multi-block command
    uint32_t address_ext_ = 0;     // SDUC CMD22, for the next data command
    uint64_t erase_first_ = kForever, erase_last_ = kForever;
    bool not_ready_for_data_ = false;
    Transfer xfer_;
    ProgramQueue program_;
    ProgramQueue writeback_;       // the write cache's pages, written back in the background
    VoltageSwitch vswitch_ = VoltageSwitch::None;
    Nanoseconds vswitch_at_ = 0;   // clock stop, then line release
    bool vswitch_hold_ = false;    // fault: lines never released
    std::array<uint8_t, 6> functions_{}; // CMD6 function selected per group
    std::map<uint64_t, std::vector<uint8_t>> cache_; // eMMC: written blocks not yet on the media
    std::vector<uint8_t> bustest_;
    std::array<Task, kMaxTasks> tasks_{};
    Nanoseconds last_ready_at_ = 0; // sequential queue mode: tasks become ready in order
    Nanoseconds read_engine_free_ = 0; // queued reads: the card has fetched the last one by then
    uint64_t task_order_ = 0;       // CMD45s seen
    std::array<std::array<uint8_t, kFunctionPage>, kFunctions> functions_regs_{};
    Nanoseconds flush_done_at_ = kForever;  // a cache flush in progress ends then
    Nanoseconds power_off_ready_at_ = kForever; // power-off notification answered then
    CprmState cprm_;
    struct SecurityFunction {
        uint8_t state = 0;
        std::vector<uint8_t> message;  // header page and the payload received so far
        size_t payload = 0;            // payload bytes the header announced
        std::vector<uint8_t> answer;   // answer payload (state 2)
        size_t answer_sent = 0;
        std::vector<uint8_t> response; // answer page (state 3)
    } security_;

    // The command being handled.
    uint8_t cmd_index_ = 0;
    bool cmd_app_ = false;
    unsigned cmd_occurrence_ = 0;
    const Fault* cmd_fault_ = nullptr;
};

} // namespace hwsim::cards
