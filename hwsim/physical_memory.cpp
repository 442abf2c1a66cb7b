#include "physical_memory.h"

#include <stdexcept>

namespace hwsim {

HostMemory::HostMemory(PhysAddr base, size_t size) : base_(base), size_(size)
{
    if (size == 0 || base % 4096 || size % 4096 || base + size > (PhysAddr(1) << 32))
        throw std::invalid_argument("RAM must be whole pages below 4 GiB");
    // calloc of a large block maps zero pages lazily, so untouched RAM costs nothing. The
    // host address of every page of RAM is page-aligned, as a kernel's mapping of a page
    // is: a buffer at a page boundary spans the pages its physical range does.
    bytes_.reset(static_cast<uint8_t*>(std::calloc(size + kPage, 1)));
    if (!bytes_)
        throw std::bad_alloc();
    const auto raw = reinterpret_cast<uintptr_t>(bytes_.get());
    ram_ = reinterpret_cast<uint8_t*>((raw + kPage - 1) & ~uintptr_t(kPage - 1));
}

uint8_t* HostMemory::host(PhysAddr pa, size_t len)
{
    if (pa < base_ || pa - base_ > size_ || len > size_ - (pa - base_))
        return nullptr;
    if (pa - base_ == size_ && len == 0)
        return nullptr;
    return ram_ + (pa - base_);
}

bool HostMemory::phys(const void* p, PhysAddr* pa) const
{
    const auto at = reinterpret_cast<uintptr_t>(p);
    const auto start = reinterpret_cast<uintptr_t>(ram_);
    if (at < start || at - start >= size_)
        return false;
    *pa = base_ + (at - start);
    return true;
}

bool HostMemory::allocate(size_t len, size_t align, PhysAddr highest, PhysAddr* pa)
{
    if (align == 0)
        align = 1;
    if (len == 0 || (align & (align - 1)) != 0)
        return false;
    std::lock_guard<std::mutex> guard(lock_);
    const PhysAddr end = base_ + size_;
    PhysAddr gap = base_;
    auto it = used_.begin();
    for (;;) {
        const PhysAddr gap_end = it == used_.end() ? end : it->first;
        const PhysAddr start = (gap + align - 1) & ~PhysAddr(align - 1);
        if (start >= gap && start <= gap_end && gap_end - start >= len) {
            if (start + len - 1 > highest)
                return false;    // every later gap lies higher still
            used_.emplace(start, len);
            *pa = start;
            return true;
        }
        if (it == used_.end())
            return false;
        gap = it->first + it->second;
        ++it;
    }
}

void HostMemory::release(PhysAddr pa)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (used_.erase(pa) == 0)
        throw std::invalid_argument("release of physical memory that was not allocated");
}

size_t HostMemory::allocated_bytes() const
{
    std::lock_guard<std::mutex> guard(lock_);
    size_t total = 0;
    for (const auto& entry : used_)
        total += entry.second;
    return total;
}

} // namespace hwsim
