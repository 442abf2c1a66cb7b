// A tiny stand-in machine for the HAL tests: RAM from a host buffer, one
// register file behind a BAR, a port file, a level line and message signals
// the test raises by hand.
#pragma once

#include <cstring>
#include <map>
#include <vector>

#include <hwsim/platform.h>

namespace ntsim_test {

class FakeMemory final : public hwsim::PhysicalMemory {
public:
    static constexpr hwsim::PhysAddr kBase = 0x10000000;
    FakeMemory() : ram_(size_t(4) << 20) {}
    hwsim::PhysAddr base() const override { return kBase; }
    size_t size() const override { return ram_.size(); }
    uint8_t* host(hwsim::PhysAddr pa, size_t len) override
    {
        if (pa < kBase || pa - kBase > ram_.size() || ram_.size() - (pa - kBase) < len)
            return nullptr;
        return ram_.data() + (pa - kBase);
    }
    bool phys(const void* p, hwsim::PhysAddr* pa) const override
    {
        auto* b = static_cast<const uint8_t*>(p);
        if (b < ram_.data() || b >= ram_.data() + ram_.size())
            return false;
        *pa = kBase + (b - ram_.data());
        return true;
    }
    bool allocate(size_t len, size_t align, hwsim::PhysAddr highest, hwsim::PhysAddr* pa) override
    {
        hwsim::PhysAddr at = (next_ + align - 1) & ~hwsim::PhysAddr(align - 1);
        if (at + len > kBase + ram_.size() || at + len - 1 > highest)
            return false;
        next_ = at + len;
        live_[at] = len;
        *pa = at;
        return true;
    }
    void release(hwsim::PhysAddr pa) override { live_.erase(pa); }
    size_t live() const { return live_.size(); }

private:
    std::vector<uint8_t> ram_;
    hwsim::PhysAddr next_ = kBase;
    std::map<hwsim::PhysAddr, size_t> live_;
};

class FakePlatform final : public hwsim::Platform {
public:
    static constexpr hwsim::PhysAddr kBar = 0xC0000000;
    static constexpr unsigned kLine = 16;

    explicit FakePlatform(hwsim::Scheduler& s) : scheduler_(s) {}
    hwsim::Scheduler& scheduler() override { return scheduler_; }
    hwsim::PhysicalMemory& memory() override { return memory_; }
    uint64_t mmio_read(hwsim::PhysAddr pa, unsigned size) override
    {
        reads++;
        if (pa < kBar || pa >= kBar + 0x100)
            return ~uint64_t(0);
        uint64_t v = 0;
        std::memcpy(&v, regs + (pa - kBar), size);
        return v;
    }
    void mmio_write(hwsim::PhysAddr pa, unsigned size, uint64_t value) override
    {
        if (pa < kBar || pa >= kBar + 0x100)
            return;
        std::memcpy(regs + (pa - kBar), &value, size);
        // Register 0x10: interrupt status; writing zero clears it and deasserts the line.
        if (pa == kBar + 0x10 && value == 0 && sink_)
            sink_->set_line(kLine, false);
    }
    uint32_t port_read(uint16_t port, unsigned) override { return ports[port]; }
    void port_write(uint16_t port, unsigned, uint32_t value) override { ports[port] = value; }
    uint32_t config_read(uint8_t, uint8_t, uint8_t, uint16_t, unsigned) override { return ~0u; }
    void config_write(uint8_t, uint8_t, uint8_t, uint16_t, unsigned, uint32_t) override {}
    void set_interrupt_sink(hwsim::InterruptSink* sink) override { sink_ = sink; }

    // The device raises its level line (status register 0x10 = 1).
    void raise_line()
    {
        regs[0x10] = 1;
        sink_->set_line(kLine, true);
    }
    void signal(uint32_t bdf, unsigned message) { sink_->signal_message(bdf, message); }

    uint8_t regs[0x100] = {};
    std::map<uint16_t, uint32_t> ports;
    unsigned reads = 0;
    FakeMemory memory_;

private:
    hwsim::Scheduler& scheduler_;
    hwsim::InterruptSink* sink_ = nullptr;
};

} // namespace ntsim_test
