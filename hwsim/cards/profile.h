// What a card is: its registers, bus capabilities, timing and lock state.
// Profiles come built in (builtin_profile) or from a text file
// (parse_profile; the format is in README.md beside this file).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "electrical.h"
#include "programming.h"
#include "registers.h"

namespace hwsim::cards {

enum class CardFamily : uint8_t { Sd, Mmc };

// The UHS-II lanes of an SD card (uhs2_link.h); the card answers on the legacy bus too.
enum class Uhs2Kind : uint8_t {
    none,     // legacy bus only
    full,     // speed ranges A and B, full and two-lane half duplex
    range_a,  // speed range A only
    no_train, // UHS-II lanes that never synchronise with a host
    ranges_cd, // speed ranges A to D (PHY revision 2); C and D in full duplex only
};

// OCR bits.
namespace ocr {
constexpr uint32_t kBusy = 1u << 31;         // set when power-up is done
constexpr uint32_t kCcs = 1u << 30;          // SD: high capacity; MMC: bits 30:29 = 10b sector mode
constexpr uint32_t kSectorMode = 2u << 29;   // MMC access mode bits
constexpr uint32_t kAccessModeMask = 3u << 29;
constexpr uint32_t kUhs2 = 1u << 29;         // SD: UHS-II card
constexpr uint32_t kCo2t = 1u << 27;         // SD: over 2 TB (SDUC)
constexpr uint32_t kS18a = 1u << 24;         // SD: 1.8 V signalling accepted
constexpr uint32_t kVoltageWindow = 0x00FF8000;
constexpr uint32_t kMmcLowVoltage = 1u << 7; // MMC: 1.70-1.95 V
} // namespace ocr

struct CardProfile {
    std::string name;
    CardFamily family = CardFamily::Sd;
    // OCR without the busy bit: voltage window and capability bits.
    uint32_t ocr = 0;
    bool answers_cmd8 = true; // SD physical layer 2.0 and later
    // SD Express: answers a CMD8 that asks for PCI Express (argument bits 13:12)
    // with them, and can then be handed over to its PCI Express interface.
    bool pcie = false;
    Uhs2Kind uhs2 = Uhs2Kind::none;
    Reg128 cid{};
    Reg128 csd{};
    Scr scr{};
    Block64 sd_status{};     // ACMD13; the card fills DAT_BUS_WIDTH itself
    Block64 switch_status{}; // CMD6: maximum current, support and busy bits, version
    ExtCsd ext_csd{};
    unsigned max_width = 4;           // DAT lines the card has: 1, 4 or 8
    uint32_t max_clock_hz = 208'000'000; // above this the card garbles frames
    PhaseWindows sample_windows{};    // host receive phases that work, per host timing
    PhaseWindows drive_windows{};     // host transmit phases that work, per host timing
    uint16_t rca = 0xB368;            // SD: the address CMD3 publishes first
    // UHS-II: CMD3 over SD-TRAN publishes the node id as the address, as the standard has
    // it (no: a faulty card that publishes `rca` there too).
    bool uhs2_rca_is_node = true;
    std::vector<uint8_t> password;    // set: the card powers up locked
    Nanoseconds init_time = 30'000'000;   // first ACMD41/CMD1 until OCR busy bit is set
    Nanoseconds read_latency = 100'000;   // first block of a media read; a queued read task
    // Each further 512-byte block of a media read: the card's own read rate (0: the bus's).
    Nanoseconds block_read = 0;
    // Command queueing: a queued task is ready after its latency (reads: read_latency,
    // writes: none) plus up to this much more, by its address.
    Nanoseconds task_latency_spread = 0;
    // The vendor security function in the extension registers (security_function.cpp),
    // listed first in the general information.
    bool vendor_security = false;
    WriteTiming write{};                  // programming of written data
    // The write cache (SD performance enhancement, eMMC CACHE_CTRL): it takes written pages
    // while it has room for them and writes them back in the background, each page that
    // does not continue the one before at cache_random_program more than page_program.
    uint32_t cache_pages = 64;
    Nanoseconds cache_random_program = 200'000;
    Nanoseconds erase_busy = 2'000'000;   // one erase command
    Nanoseconds switch_busy = 1'000'000;  // MMC CMD6 and cache flush

    bool operator==(const CardProfile&) const = default;
    bool is_sd() const { return family == CardFamily::Sd; }
    // SD block addressing (CCS) or MMC sector mode.
    bool block_addressed() const;
    CsdKind csd_kind() const;
    uint64_t capacity() const; // bytes
    // Value of erased bytes.
    uint8_t erased_byte() const;
};

// Built-in cards: "sdsc-v1", "sdsc-v2", "sdhc", "sdxc", "sduc", "uhs-sdr50",
// "uhs-sdr104", "uhs-ddr50", "uhs-ddr200", "sd-express", the UHS-II cards "uhs2-b"
// (ranges A and B), "uhs2-a" (range A only), "uhs2-d" (ranges A to D) and
// "uhs2-no-train" (lanes that never come up), "mmc3", "emmc4", "emmc51".
// Returns false for an unknown name.
bool builtin_profile(const std::string& name, CardProfile* out);

// How the card's write cache takes and writes back pages: its program timing with the
// cache's pages as receive buffers and its own cost of a page written back elsewhere.
WriteTiming cache_timing(const CardProfile& p);
const std::vector<std::string>& builtin_profile_names();

// Gives the card `bytes` of capacity as its registers can express it (SDSC and byte-mode
// MMC in C_SIZE steps up to 4 GiB, SDHC/SDXC in 512 KiB units up to 2 TiB, SDUC up to
// 128 TiB, sector-mode MMC in sectors up to 2 TiB), keeping its speed, command classes
// and write-protect bits. False (and `error` set) when the size is out of the card
// kind's range; the capacity reached may be below `bytes` by less than one step.
bool set_capacity(CardProfile* p, uint64_t bytes, std::string* error);

// Reads a profile file's text. On failure returns false and says why, with
// the line number, in `error`.
bool parse_profile(const std::string& text, CardProfile* out, std::string* error);
// Writes a profile in the same format; parse_profile reads it back unchanged.
std::string format_profile(const CardProfile& p);

} // namespace hwsim::cards
