// A reader's configuration space served by a stand-in bus interface: 256 bytes a test
// fills, GetBusData and SetBusData over them, and answers that can be cut short. For
// tests of configuration access without a machine.
#pragma once

#include <array>
#include <cstring>
#include <memory>

#include "tavrel/core/cr.h"
#include "tavrel/frame/device_ext.h"

namespace pci_test {

class StubConfigSpace {
public:
    StubConfigSpace() : f_(std::make_unique<fdx>()), c_(std::make_unique<cr>())
    {
        f_->CurrentPara = &f_->Device_Parameters;
        f_->DevPower = TAV_DEVICE_POWER_D0;
        f_->BusInterface.Context = this;
        f_->BusInterface.GetBusData = get;
        f_->BusInterface.SetBusData = set;
        c_->fdx = f_.get();
    }

    fdx* ext() { return f_.get(); }
    cr* chip() { return c_.get(); }
    std::array<UCHAR, 256>& bytes() { return bytes_; }
    void put16(ULONG offset, USHORT value) { std::memcpy(&bytes_[offset], &value, 2); }
    // Every answer of the bus interface from now on holds this many bytes at most.
    void cut_answers_to(ULONG n) { limit_ = n; }

private:
    static ULONG NTAPI get(PVOID context, ULONG, PVOID buffer, ULONG offset, ULONG length)
    {
        auto* self = static_cast<StubConfigSpace*>(context);
        const ULONG n = self->served(offset, length);
        std::memcpy(buffer, &self->bytes_[offset], n);
        return n;
    }
    static ULONG NTAPI set(PVOID context, ULONG, PVOID buffer, ULONG offset, ULONG length)
    {
        auto* self = static_cast<StubConfigSpace*>(context);
        const ULONG n = self->served(offset, length);
        std::memcpy(&self->bytes_[offset], buffer, n);
        return n;
    }
    ULONG served(ULONG offset, ULONG length) const
    {
        if (offset >= bytes_.size())
            return 0;
        ULONG n = length < bytes_.size() - offset ? length : ULONG(bytes_.size() - offset);
        return n < limit_ ? n : limit_;
    }

    std::unique_ptr<fdx> f_;
    std::unique_ptr<cr> c_;
    std::array<UCHAR, 256> bytes_{};
    ULONG limit_ = 0xFFFFFFFF;
};

} // namespace pci_test
