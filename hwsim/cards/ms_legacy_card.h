// A legacy (non-PRO) Memory Stick at the TPC level: raw NAND behind the card's
// legacy register set. The host keeps the flash translation itself; the card
// only reads, programs and erases what it is told.
//
// Registers (window as on every Memory Stick): 0x02 status 0 (bit 0 write-protect
// switch, bit 4 buffer full), 0x03 status 1 (0x10 data, 0x04 extra data, 0x01
// flag uncorrectable), 0x04 type (0 or 0xFF), 0x10 system parameter (0x80
// serial, 0x88 4-bit), 0x11-0x13 block address, 0x14 access mode, 0x15 page,
// 0x16-0x1E extra data (overwrite flag, management flag, logical address BE16,
// five unused bytes).
//
// Rules chosen where the standard leaves room (README.md, "Legacy Memory Stick"):
// - Programming only clears bits. A data page is programmed once between erases;
//   a second program counts as a host fault (`Stats::double_programs`). Extra
//   data may be programmed again (its bits only ever clear).
// - The card buffer is full (status 0 bit 4) after a page-mode BLOCK_READ, or a
//   WRITE_LONG_DATA outside a write command; every other BLOCK_READ, BLOCK_WRITE,
//   ERASE, CLEAR_BUF and reset empties it. A page-mode BLOCK_WRITE programs a full
//   buffer at once (the page copy) and otherwise asks for one WRITE_LONG_DATA.
// - A new BLOCK_READ, BLOCK_WRITE or ERASE ends any command still open.
// - Power loss (`lose_power_after(n)`): the n-th TPC is cut. A cut TPC that would
//   have programmed a data page leaves that page half-programmed: its extra data
//   as sent, its data unreadable (uncorrectable) until the next erase. A cut
//   flag, extra-data or erase command does nothing. The media persists; the card
//   answers again after the host's next power cycle.
// - The media holds the pages in the NAND layout (nand_layout.h): each page's data, then
//   its spare bytes: overwrite flag, management flag, logical address (big-endian), the
//   rest 0xFF. So an image file holds the whole card. A write command's pages, an erase
//   and an extra-data program reach the store (Media::flush) when the command ends, and
//   whatever is pending when the card is removed or loses power. Which pages were
//   programmed, torn or made unreadable is known only while the card object lives.
// - A card whose write-protect switch is on refuses programs and erases with
//   CED|ERR and counts them (`Stats::refused_writes`).
#pragma once

#include <array>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "faults.h"
#include "media.h"
#include "ms_bus.h"
#include "nand_layout.h"
#include "hwsim/sched.h"

namespace hwsim::cards {

// Legacy register set and commands.
namespace mslegacy {
constexpr uint8_t kStatus0 = 0x02, kStatus1 = 0x03, kType = 0x04, kSysParam = 0x10, kBlockAddress = 0x11,
                  kAccessMode = 0x14, kPage = 0x15, kExtra = 0x16;
constexpr size_t kExtraLen = 9;
constexpr uint8_t kStatus0Wp = 0x01, kStatus0Bf = 0x10;
constexpr uint8_t kStatus1Data = 0x10, kStatus1Extra = 0x04, kStatus1Flag = 0x01;
constexpr uint8_t kModeBlock = 0x00, kModePage = 0x20, kModeExtra = 0x40, kModeFlag = 0x80;
constexpr uint8_t kCmdReset = 0x3C, kCmdBlockRead = 0xAA, kCmdBlockWrite = 0x55, kCmdErase = 0x99,
                  kCmdBlockEnd = 0x33, kCmdClearBuf = 0xC3;
// Overwrite flag bits and management flag bits.
constexpr uint8_t kOwBlockGood = 0x80, kOwPageGood = 0x60, kOwUpdate = 0x10;
constexpr uint8_t kMgSystem = 0x04, kMgTable = 0x08, kMgCopyOk = 0x30;
} // namespace mslegacy

struct MsLegacyProfile {
    std::string name;
    unsigned pages_per_block = 32; // 16 or 32 pages of 512 bytes
    unsigned blocks = 1024;        // physical blocks, in segments of 512
    uint8_t effective_high = 3;    // boot block bytes 422-423: the effective blocks (big-endian)
    uint8_t effective_low = 0;
    std::vector<unsigned> boot_blocks{0, 1};
    std::vector<uint16_t> defect_list; // page 1 of the boot block; these blocks are bad too
    std::vector<uint16_t> bad_blocks;  // block status cleared at the factory, not in the list
    bool parallel = true;              // byte 467: the 4-bit interface
    uint8_t device_type = 0;           // byte 472: 1 or 3 read-only
    bool wp_switch = false;
    uint8_t type = 0; // register 0x04
    uint8_t card_id[16] = {};
    uint32_t max_clock_hz = 40000000;
    Nanoseconds page_read = 0, page_program = 0, block_erase = 0;

    uint64_t physical_bytes() const { return uint64_t(blocks) * pages_per_block * 512; }
    uint64_t media_bytes() const { return nand::media_bytes(uint64_t(blocks) * pages_per_block); }
    // Page 0 of a boot block as the profile describes it.
    std::vector<uint8_t> boot_page() const;
};

// Built-ins "ms-legacy" (32 pages, 2048 blocks, 32 MB) and "ms-legacy-small"
// (16 pages, 512 blocks, 4 MB); false for another name.
bool builtin_ms_legacy_profile(const std::string& name, MsLegacyProfile* out);
// The card of `bytes` (physical data bytes): 4 and 8 MB of 16-page (8 KiB) blocks, 16 to
// 128 MB of 32-page (16 KiB) blocks, 496 effective blocks per segment of 512; 32 MB is the
// built-in "ms-legacy". False for another size.
bool ms_legacy_profile_for_capacity(uint64_t bytes, MsLegacyProfile* out);

class MsLegacyCard final : public MsBus {
public:
    // With `from_factory` the card leaves the factory: blocks erased, boot blocks and bad
    // blocks written into `media` (in memory when null). Otherwise `media` (at least
    // profile.media_bytes() long) holds a card used before.
    MsLegacyCard(MsLegacyProfile profile, Scheduler& clock, std::unique_ptr<Media> media = nullptr,
                 bool from_factory = true);

    // --- MsBus ---
    bool present() const override { return present_; }
    void set_power(bool on) override;
    void set_clock(uint32_t hz) override { clock_hz_ = hz; }
    void set_bus_width(unsigned width) override { host_width_ = width; }
    // The bus as the card runs it: its data lines and the host's clock.
    unsigned bus_width() const { return width_; }
    uint32_t bus_clock_hz() const { return clock_hz_; }
    // How long a TPC with `len` data bytes holds the bus: handshake, data and CRC.
    Nanoseconds bus_time(size_t len) const;
    MsResult run_tpc(uint8_t code, uint8_t* data, size_t len) override;
    uint8_t int_reg() const override;

    // --- test side ---
    const MsLegacyProfile& profile() const { return profile_; }
    void set_present(bool present);
    FaultPlan& faults() { return faults_; }
    // The n-th TPC from now is cut by a power loss (0: never).
    void lose_power_after(unsigned tpcs) { power_loss_countdown_ = tpcs; }
    bool lost_power() const { return dead_; }
    // The page's data read uncorrectable until the block is erased.
    void make_uncorrectable(unsigned block, unsigned page);
    // The block's extra data cannot be read (status 1 extra-data error).
    void make_extra_unreadable(unsigned block);
    // Erasing the block fails with CED|ERR.
    void fail_erase(unsigned block) { erase_fails_.insert(block); }
    // Writes the extra data of every page of a block straight into the flash
    // (crafted images): overwrite and management flags and the logical address.
    void preset_block(unsigned block, uint8_t overwrite, uint8_t management, uint16_t logical);
    void preset_data(unsigned block, unsigned page, const uint8_t* data);

    // What the flash holds.
    struct PageMeta {
        uint8_t overwrite = 0xFF, management = 0xFF;
        uint16_t logical = 0xFFFF;
        bool programmed = false;
        bool uncorrectable = false;
        bool extra_unreadable = false;
    };
    PageMeta meta(unsigned block, unsigned page) const;
    std::vector<uint8_t> page_data(unsigned block, unsigned page) const;

    struct Stats {
        unsigned tpcs = 0;
        unsigned programs = 0; // data pages and extra data programmed
        unsigned erases = 0;
        unsigned double_programs = 0;
        unsigned refused_writes = 0; // programs or erases refused by the write-protect switch
        unsigned violations = 0;     // data TPCs without a command that wants them
    };
    const Stats& stats() const { return stats_; }
    void clear_stats() { stats_ = Stats{}; }

private:
    enum class Op : uint8_t { none, block_read, page_read, block_write, page_write };

    const MsLegacyProfile profile_;
    Scheduler& clock_;
    std::unique_ptr<Media> media_;
    struct PageState {
        bool programmed = false, uncorrectable = false, extra_unreadable = false;
    };
    std::vector<PageState> state_;
    std::set<unsigned> erase_fails_;
    std::set<unsigned> worn_; // blocks that never erase again (bad from the factory)
    FaultPlan faults_;
    Stats stats_;

    bool present_ = true;
    bool powered_ = false;
    bool dead_ = false;
    uint32_t clock_hz_ = 0;
    unsigned host_width_ = 1;
    unsigned width_ = 1;
    std::array<uint8_t, 0x20> regs_{};
    uint8_t rd_start_ = 0, rd_count_ = 0, wr_start_ = 0, wr_count_ = 0;
    uint8_t int_ = 0;
    Nanoseconds int_at_ = 0;
    unsigned power_loss_countdown_ = 0;
    std::array<uint8_t, 512> buffer_{};
    bool buffer_bad_ = false; // the buffered page was uncorrectable

    Op op_ = Op::none;
    unsigned block_ = 0, page_ = 0;
    bool ending_ = false; // BLOCK_END seen: the current page is the last

    size_t index(unsigned block, unsigned page) const { return size_t(block) * profile_.pages_per_block + page; }
    uint64_t offset(unsigned block, unsigned page) const { return nand::data_offset(index(block, page)); }
    // The page's extra data in its spare bytes: overwrite, management, logical (BE16).
    void read_extra(unsigned block, unsigned page, uint8_t extra[4]) const;
    void write_extra(unsigned block, unsigned page, const uint8_t extra[4]);
    void reset_state();
    void format_factory();
    void raise(uint8_t bits, Nanoseconds at) { int_ = bits, int_at_ = at; }
    bool lines_ok() const;
    bool write_protected() const { return regs_[mslegacy::kStatus0] & mslegacy::kStatus0Wp; }
    unsigned reg_block() const;
    bool address_ok(unsigned block, unsigned page) const;
    void cut(uint8_t code, const uint8_t* data);

    // Commands and data (ms_legacy_card.cpp).
    void set_cmd(uint8_t cmd, Nanoseconds end);
    void block_read(Nanoseconds end);
    void block_write(Nanoseconds end);
    void erase(Nanoseconds end);
    bool refused(bool address_ok, Nanoseconds end);
    void ready_page(Nanoseconds at);
    void program_extra(unsigned block, unsigned page, const uint8_t* extra, size_t n);
    void program_page(unsigned block, unsigned page, const uint8_t* data, bool torn);
    bool long_data(uint8_t code, uint8_t* data, size_t len, Nanoseconds end, Nanoseconds* to_int);
};

} // namespace hwsim::cards
