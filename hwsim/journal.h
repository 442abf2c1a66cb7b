// Journal of a chip model's accesses, stamped with virtual time, so tests can
// assert what a driver did and in which order. Each chip family names its own
// kinds of access (`Kind`, an enum). It keeps the latest kKept entries (a long
// transfer adds one for every block it moves), so its memory does not grow
// with the work a run does; entries are numbered from the first ever added,
// and a test marks a place with size() and reads on from there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "hwsim/sched.h"

namespace hwsim {

template <typename Kind>
struct JournalRecord {
    Nanoseconds time;
    Kind access;
    uint32_t addr;
    uint32_t value;
};

template <typename Kind>
class AccessJournal {
public:
    using Entry = JournalRecord<Kind>;

    // Far more than any single test looks back over (the largest keeps about 130 000).
    static constexpr size_t kKept = size_t(1) << 18;

    void add(Nanoseconds t, Kind a, uint32_t addr, uint32_t value)
    {
        const Entry e{t, a, addr, value};
        if (ring_.size() < kKept)
            ring_.push_back(e);
        else
            ring_[added_ % kKept] = e;
        added_++;
    }

    // The entries kept, numbered from the first ever added: size() counts every entry,
    // [i] reads one still kept (an older one throws std::out_of_range).
    class Entries {
    public:
        class iterator {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = Entry;
            using difference_type = std::ptrdiff_t;
            using pointer = const Entry*;
            using reference = const Entry&;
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

        explicit Entries(const AccessJournal& j) : j_(j) {}
        size_t size() const { return j_.added_; }
        // The oldest entry still kept.
        size_t first() const { return j_.added_ - j_.ring_.size(); }
        const Entry& operator[](size_t i) const
        {
            if (i < first() || i >= size())
                throw std::out_of_range("journal entry " + std::to_string(i) + " is not kept (entries " +
                                        std::to_string(first()) + " to " + std::to_string(size()) + ")");
            return j_.ring_[i % kKept];
        }
        iterator begin() const { return {*this, first()}; }
        iterator end() const { return {*this, size()}; }

    private:
        const AccessJournal& j_;
    };
    Entries entries() const { return Entries(*this); }

private:
    std::vector<Entry> ring_; // entry i at ring_[i % kKept]
    size_t added_ = 0;
};

} // namespace hwsim
