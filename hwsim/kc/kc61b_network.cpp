#include "kc61b_network.h"

#include "ids/kc_chips.h"

namespace hwsim::kc {

namespace {
uint32_t lane_mask(uint8_t byte_enables)
{
    uint32_t m = 0;
    for (unsigned i = 0; i < 4; i++)
        if (byte_enables & (1u << i))
            m |= 0xFFu << (8 * i);
    return m;
}
} // namespace

// ---- the network function

NicFunction::NicFunction()
{
    set_identity(ids::KC_VENDOR_ID, ids::KC61B_NETWORK_DEVICE_ID, ids::KC_NETWORK_CLASS_CODE, ids::KC_REVISION_ID,
                 ids::KC_VENDOR_ID, ids::KC61B_NETWORK_DEVICE_ID);
    add_memory_bar(0, 256);
}

uint32_t NicFunction::read(uint8_t reg) const
{
    auto it = regs_.find(uint8_t(reg & 0xFC));
    return it == regs_.end() ? 0 : it->second;
}

uint32_t NicFunction::indirect(uint16_t addr) const
{
    auto it = indirect_.find(addr);
    return it == indirect_.end() ? 0 : it->second;
}

void NicFunction::write(uint8_t reg, uint32_t value, uint8_t byte_enables)
{
    reg &= 0xFC;
    const uint32_t m = lane_mask(byte_enables);
    const uint32_t v = (read(reg) & ~m) | (value & m);
    regs_[reg] = v;
    if (reg != kIndirectAddr)
        return;
    const uint16_t addr = uint16_t(v);
    if (v & kIndirectWrite)
        indirect_[addr] = read(kIndirectData);
    else
        regs_[kIndirectData] = indirect(addr);
}

uint64_t NicFunction::bar_read(unsigned bar, uint64_t offset, unsigned)
{
    return bar == 0 ? read(uint8_t(offset)) : ~uint64_t(0);
}

void NicFunction::bar_write(unsigned bar, uint64_t offset, unsigned, uint64_t value)
{
    if (bar == 0)
        write(uint8_t(offset), uint32_t(value), 0xF);
}

// ---- the reader's side of the shared space

void Kc61bFunction::store_shared(uint16_t offset, uint32_t mask, uint32_t value)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    const uint32_t v = (peek_config(offset, 4) & ~mask) | (value & mask);
    config().store(offset, 4, v);
}

void Kc61bFunction::write32(unsigned fn, uint16_t offset, uint32_t value, uint8_t byte_enables)
{
    KcFunction::write32(fn, offset, value, byte_enables);
    if ((offset & 0xFFC) != kWindow || window_stuck_)
        return;
    const uint32_t cmd = peek_config(kWindow, 4);
    if (!(cmd & (kWindowRead | kWindowWrite)))
        return;
    const uint8_t reg = uint8_t(cmd);
    const uint8_t be = (cmd >> 16) & 0xF;
    if (cmd & kWindowRead)
        config().store(kWindowData, 4, nic_ ? nic_->read(reg) : 0xFFFFFFFF);
    else if (nic_)
        nic_->write(reg, peek_config(kWindowData, 4), be);
    config().store(kWindow, 4, cmd & ~(kWindowRead | kWindowWrite));
}

// ---- the network driver

void NicPeer::release_lock_after(Nanoseconds delay)
{
    clock_.schedule_in(delay, [this] { release_lock(); });
}

void NicPeer::announce_aspm(uint8_t value)
{
    reader_.store_shared(Kc61bFunction::kLock, 0x3u << 28 | kAspmChanged, uint32_t(value & 3) << 28 | kAspmChanged);
}

} // namespace hwsim::kc
