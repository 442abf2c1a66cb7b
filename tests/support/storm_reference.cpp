/*
 * Tracks, per written sector, the set of write ids whose data it may hold, and judges reads and
 * the card's content against those sets. begin_write stamps each sector so that decode can trace
 * its bytes back to a write; end_write, flushed and card_lost then update the sector's sets. One
 * event counter numbers beginnings and ends, which turns "overlapped in time" into a comparison of
 * numbers. Each write begun must be ended, or its range stays reserved. The private helpers take
 * no lock and rely on their callers to hold it.
 */
#include "storm_reference.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace storm {

namespace {

constexpr uint8_t kMagic[4] = {'S', 'T', 'R', 'M'};

// The same steps as Random::next, but without state: equal input gives equal output, which lets
// decode rebuild a sector.
uint64_t mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

void add(std::vector<uint32_t>* set, uint32_t id)
{
    if (std::find(set->begin(), set->end(), id) == set->end())
        set->push_back(id);
}

bool contains(const std::vector<uint32_t>& set, uint32_t id) { return std::find(set.begin(), set.end(), id) != set.end(); }

} // namespace

// Bytes 0-3 hold the magic, 4-11 the LBA, 12-15 the id, and 62 chained 8-byte words fill the
// remaining 496.
void Reference::fill(uint32_t id, uint64_t lba, uint8_t* sector)
{
    std::memcpy(sector, kMagic, 4);
    std::memcpy(sector + 4, &lba, 8);
    std::memcpy(sector + 12, &id, 4);
    uint64_t x = mix((uint64_t(id) << 40) ^ lba);
    for (uint32_t i = 16; i < kSector; i += 8) {
        x = mix(x);
        std::memcpy(sector + i, &x, 8);
    }
}

// Takes the id found in the sector, rebuilds what that write would have put at this LBA and
// compares all 512 bytes, so a single wrong byte gives kGarbage. Ids 0 and kGarbage are refused
// because they are results with a meaning of their own.
uint32_t Reference::decode(uint64_t lba, const uint8_t* sector, uint8_t blank)
{
    if (std::all_of(sector, sector + kSector, [blank](uint8_t b) { return b == blank; }))
        return 0;
    uint32_t id = 0;
    std::memcpy(&id, sector + 12, 4);
    uint8_t expected[kSector];
    fill(id, lba, expected);
    return id != 0 && id != kGarbage && std::memcmp(expected, sector, kSector) == 0 ? id : kGarbage;
}

Reference::Sector& Reference::sector(uint64_t lba) { return store_[lba]; }

bool Reference::in_flight_overlap(uint64_t lba, uint32_t count) const
{
    // `ended` stays UINT64_MAX until end_write. The ranges are half open: a write of 8+8 does not
    // clash with one of 16+4.
    for (const auto& [id, w] : writes_)
        if (w.ended == UINT64_MAX && w.lba < lba + count && lba < w.lba + w.count)
            return true;
    return false;
}

bool Reference::begin_write(uint64_t lba, uint32_t count, std::vector<uint8_t>* bytes, uint32_t* id)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (in_flight_overlap(lba, count))
        return false;
    *id = next_write_++;
    writes_[*id] = Write{lba, count, ++events_, UINT64_MAX};
    bytes->resize(size_t(count) * kSector);
    for (uint32_t i = 0; i < count; i++)
        fill(*id, lba + i, bytes->data() + size_t(i) * kSector);
    return true;
}

void Reference::end_write(uint32_t id, bool acknowledged)
{
    std::lock_guard<std::mutex> guard(lock_);
    Write& w = writes_.at(id);
    w.ended = ++events_;
    for (uint32_t i = 0; i < w.count; i++) {
        Sector& s = sector(w.lba + i);
        if (acknowledged && !cache_may_drop_)
            s.possible = {id};
        else
            add(&s.possible, id);
        // Recorded even when the write is acknowledged, because card_lost may have to bring back a
        // write that a later one replaced. After acknowledged writes 3 and 4, `possible` is {4}
        // but `unflushed` is {3, 4}.
        add(&s.unflushed, id);
        s.changed = w.ended;
    }
}

uint32_t Reference::begin_read(uint64_t lba, uint32_t count)
{
    std::lock_guard<std::mutex> guard(lock_);
    Read r{lba, count, ++events_, {}};
    for (uint32_t i = 0; i < count; i++) {
        // Uses find, not sector(), so that a read adds nothing to store_, whose entries check_card
        // goes through. The sets are copied because later writes change them.
        auto it = store_.find(lba + i);
        r.possible.push_back(it == store_.end() ? std::vector<uint32_t>{0} : it->second.possible);
    }
    const uint32_t token = next_read_++;
    reads_[token] = std::move(r);
    return token;
}

void Reference::drop_read(uint32_t token)
{
    std::lock_guard<std::mutex> guard(lock_);
    reads_.erase(token);
}

std::string Reference::why_wrong(uint64_t lba, uint32_t got, const std::vector<uint32_t>& allowed) const
{
    std::ostringstream o;
    o << "sector " << lba << " holds ";
    if (got == kGarbage)
        o << "bytes of no write to it";
    else if (got == 0)
        o << "blank bytes (never written)";
    else if (writes_.count(got) == 0)
        o << "write " << got << ", which this card never had (a card before it did)";
    else
        o << "write " << got << " (sectors " << writes_.at(got).lba << "+" << writes_.at(got).count << ")";
    o << "; allowed:";
    for (uint32_t id : allowed)
        o << " " << (id == 0 ? std::string("blank") : "write " + std::to_string(id));
    return o.str();
}

std::string Reference::end_read(uint32_t token, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> guard(lock_);
    Read r = std::move(reads_.at(token));
    reads_.erase(token);
    const uint64_t ended = ++events_;
    for (uint32_t i = 0; i < r.count; i++) {
        const uint64_t lba = r.lba + i;
        const uint32_t got = decode(lba, bytes.data() + size_t(i) * kSector, blank_);
        if (contains(r.possible[i], got))
            continue;
        // Allows a write whose time overlapped the read's. For a read from event 5 to 9, a write
        // from 4 to 7 passes, as does one begun at 8 and still in flight; one that ended at 4 has
        // to be in the snapshot instead.
        if (got != 0 && got != kGarbage) {
            const auto it = writes_.find(got);
            if (it != writes_.end() && it->second.lba <= lba && lba < it->second.lba + it->second.count &&
                it->second.begun < ended && it->second.ended > r.begun)
                continue;
        }
        return "read of sectors " + std::to_string(r.lba) + "+" + std::to_string(r.count) + ": " +
               why_wrong(lba, got, r.possible[i]);
    }
    return {};
}

uint64_t Reference::begin_flush()
{
    std::lock_guard<std::mutex> guard(lock_);
    return ++events_;
}

void Reference::flushed(uint64_t since)
{
    std::lock_guard<std::mutex> guard(lock_);
    // A sector changed after the flush began keeps its old `durable` and `unflushed`, since the
    // flush may have missed that change.
    for (auto& [lba, s] : store_)
        if (s.changed < since) {
            s.durable = s.possible;
            s.unflushed.clear();
        }
}

void Reference::card_lost()
{
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [lba, s] : store_) {
        for (uint32_t id : s.durable)
            add(&s.possible, id);
        for (uint32_t id : s.unflushed)
            add(&s.possible, id);
        // A new event number keeps a flush begun before the loss from declaring these contents
        // durable.
        s.changed = ++events_;
    }
}

void Reference::cache_may_drop(bool on)
{
    std::lock_guard<std::mutex> guard(lock_);
    cache_may_drop_ = on;
}

// `read_card` runs with the lock held, so it must not call a method that takes it; sectors() does
// not. Sectors are asked for in ascending LBA order, which Run::read_back relies on.
std::string Reference::check_card(const std::function<std::vector<uint8_t>(uint64_t, uint32_t)>& read_card)
{
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [lba, s] : store_) {
        const std::vector<uint8_t> bytes = read_card(lba, 1);
        const uint32_t got = decode(lba, bytes.data(), blank_);
        if (!contains(s.possible, got))
            return "on the card: " + why_wrong(lba, got, s.possible);
    }
    return {};
}

} // namespace storm
