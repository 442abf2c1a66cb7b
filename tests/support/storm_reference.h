// A reference copy of a card for the seeded storm: what each sector may hold while
// several callers read and write it at once, and whether what a read returned, or what
// the card holds at the end, is one of those contents.
//
// Every write gets an id, and each sector it writes carries that id, its LBA and a
// pattern drawn from both (so a sector holding other bytes, or another sector's bytes,
// is garbage). A sector never written holds the card's blank bytes (id 0): zeros, or
// 0xFF on a raw NAND card whose unmapped sectors read erased. The model checks properties,
// not an order, so the host's scheduling of simultaneous callers never changes a verdict:
// - a read may return, per sector, what the sector could hold when the read began, or
//   the data of any write to it that was in flight at some time during the read;
// - an acknowledged write replaces what a sector may hold; a failed one adds its data
//   to it (old or new, never other bytes);
// - a card that is lost (removed) while a write-back cache may hold acknowledged data
//   may keep, per sector, what it held at the last successful flush or the data of any
//   write to it since (a cache writes back in the background, in its own order).
// Two writes never overlap: begin_write refuses a range another write still holds, so
// the caller chooses again (reads overlap writes freely).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace storm {

constexpr uint32_t kSector = 512;

class Reference {
public:
    explicit Reference(uint64_t sectors, uint8_t blank = 0) : sectors_(sectors), blank_(blank) {}
    uint64_t sectors() const { return sectors_; }

    // Reserves `count` sectors from `lba` for a new write and fills `bytes` with its data;
    // false (nothing reserved) while another write holds part of the range.
    bool begin_write(uint64_t lba, uint32_t count, std::vector<uint8_t>* bytes, uint32_t* id);
    void end_write(uint32_t id, bool acknowledged);

    // A read of `count` sectors from `lba`: its token, then what it returned.
    uint32_t begin_read(uint64_t lba, uint32_t count);
    // Empty when every sector is allowed; else what is wrong, for the first wrong sector.
    std::string end_read(uint32_t token, const std::vector<uint8_t>& bytes);
    // A read that failed: only forgets the token.
    void drop_read(uint32_t token);

    // A flush (SYNCHRONIZE CACHE) begins; after it succeeded, what every sector may hold
    // from before it began is durable.
    uint64_t begin_flush();
    void flushed(uint64_t since);
    // The card was lost while a write-back cache may have held acknowledged data.
    void card_lost();
    // While on (from a card's loss until the driver has seen the card back), a write-back
    // cache may still take writes it will drop with the card: an acknowledged write then
    // counts as one that failed (old or new).
    void cache_may_drop(bool on);

    // Checks every sector ever written against `read_card` (bytes of the card's store at
    // an LBA); empty when all hold an allowed content.
    std::string check_card(const std::function<std::vector<uint8_t>(uint64_t lba, uint32_t count)>& read_card);

    // The sector contents of write `id` at `lba`, and the write a sector's bytes came
    // from (0: every byte `blank`; kGarbage: neither blank nor any write's data for that LBA).
    static void fill(uint32_t id, uint64_t lba, uint8_t* sector);
    static constexpr uint32_t kGarbage = 0xFFFFFFFFu;
    static uint32_t decode(uint64_t lba, const uint8_t* sector, uint8_t blank = 0);

private:
    struct Sector {
        std::vector<uint32_t> possible{0}; // what it may hold now
        std::vector<uint32_t> durable{0};  // what it may hold after the last flush
        std::vector<uint32_t> unflushed;   // writes to it since that flush
        uint64_t changed = 0;              // the event of its last change
    };
    struct Write {
        uint64_t lba = 0;
        uint32_t count = 0;
        uint64_t begun = 0, ended = UINT64_MAX;
    };
    struct Read {
        uint64_t lba = 0;
        uint32_t count = 0;
        uint64_t begun = 0;
        std::vector<std::vector<uint32_t>> possible; // per sector, when it began
    };
    Sector& sector(uint64_t lba);
    bool in_flight_overlap(uint64_t lba, uint32_t count) const;
    std::string why_wrong(uint64_t lba, uint32_t got, const std::vector<uint32_t>& allowed) const;

    const uint64_t sectors_;
    const uint8_t blank_;
    std::mutex lock_;
    uint64_t events_ = 0;
    bool cache_may_drop_ = false;
    uint32_t next_write_ = 1;
    uint32_t next_read_ = 1;
    std::map<uint64_t, Sector> store_;
    std::map<uint32_t, Write> writes_;
    std::map<uint32_t, Read> reads_;
};

} // namespace storm
