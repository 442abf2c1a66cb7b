// Simulated RAM: one host allocation standing for the physical range
// [base, base + size), below 4 GiB, with a first-fit allocator for the
// contiguous, common and DMA buffers the kernel hands out.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "platform.h"

namespace hwsim {

class HostMemory final : public PhysicalMemory {
public:
    // base and size must be multiples of 4 KiB and base + size at most 4 GiB.
    HostMemory(PhysAddr base, size_t size);

    PhysAddr base() const override { return base_; }
    size_t size() const override { return size_; }
    uint8_t* host(PhysAddr pa, size_t len) override;
    bool phys(const void* p, PhysAddr* pa) const override;
    // First fit from the lowest address. A zero `align` means 1.
    bool allocate(size_t len, size_t align, PhysAddr highest, PhysAddr* pa) override;
    // Releases an allocation by its start address; throws on an address that
    // starts no allocation (a double or stray release is a bug of the caller).
    void release(PhysAddr pa) override;

    // Bytes currently allocated, for leak checks.
    size_t allocated_bytes() const;

private:
    struct FreeDeleter {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    const PhysAddr base_;
    const size_t size_;
    static constexpr size_t kPage = 4096;
    std::unique_ptr<uint8_t, FreeDeleter> bytes_; // the allocation
    uint8_t* ram_ = nullptr;                      // its first page boundary: physical base_
    mutable std::mutex lock_;
    std::map<PhysAddr, size_t> used_;    // start -> length
};

} // namespace hwsim
