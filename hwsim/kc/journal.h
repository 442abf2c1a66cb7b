// Journal of accesses to a kc chip, stamped with virtual time, so tests can
// assert what a driver did and in which order. It keeps the latest kKept
// entries (a long transfer adds one for every block it moves), so its memory
// does not grow with the work a run does; entries are numbered from the first
// ever added, and a test marks a place with size() and reads on from there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "hwsim/sched.h"

namespace hwsim::kc {

enum class Access : uint8_t {
    host_read,   // host window dword read (addr = offset)
    host_write,  // host window write
    port_read,   // chip register read through the register port
    port_write,  // chip register write through the register port (value = read-back)
    batch_read,  // read entry of a command batch
    batch_write, // write entry of a command batch
    batch_check, // check entry of a command batch (value = register value seen)
    cfg_read,    // configuration dword through the configuration window
    cfg_write,
    phy_read,    // PHY register through the PHY window (addr = PHY register as coded)
    phy_write,
    dma,         // bytes moved by a DMA engine (addr = low 32 bits of the address, value = length)
    sd_command,  // command sent to the card (addr = index, value = argument)
    autoload_cfg, // configuration bytes loaded at link-up (addr = dword | lanes << 16, value = data)
    autoload_reg, // register entry applied at link-up (value = read-back)
};

struct JournalEntry {
    Nanoseconds time;
    Access access;
    uint32_t addr;
    uint32_t value;
};

class Journal {
public:
    // Far more than any single test looks back over (the largest keeps about 130 000).
    static constexpr size_t kKept = size_t(1) << 18;

    void add(Nanoseconds t, Access a, uint32_t addr, uint32_t value);

    // The entries kept, numbered from the first ever added: size() counts every entry,
    // [i] reads one still kept (an older one throws std::out_of_range).
    class Entries {
    public:
        class iterator {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = JournalEntry;
            using difference_type = std::ptrdiff_t;
            using pointer = const JournalEntry*;
            using reference = const JournalEntry&;
            iterator(const Entries& e, size_t i) : e_(&e), i_(i) {}
            reference operator*() const { return (*e_)[i_]; }
            pointer operator->() const { return &(*e_)[i_]; }
            iterator& operator++() { ++i_; return *this; }
            iterator operator++(int) { iterator old = *this; ++i_; return old; }
            bool operator==(const iterator& o) const { return i_ == o.i_; }
            bool operator!=(const iterator& o) const { return i_ != o.i_; }

        private:
            const Entries* e_;
            size_t i_;
        };

        explicit Entries(const Journal& j) : j_(j) {}
        size_t size() const { return j_.added_; }
        // The oldest entry still kept.
        size_t first() const { return j_.added_ - j_.ring_.size(); }
        const JournalEntry& operator[](size_t i) const;
        iterator begin() const { return {*this, first()}; }
        iterator end() const { return {*this, size()}; }

    private:
        const Journal& j_;
    };
    Entries entries() const { return Entries(*this); }

private:
    std::vector<JournalEntry> ring_; // entry i at ring_[i % kKept]
    size_t added_ = 0;
};

} // namespace hwsim::kc
