// Link power of the chip's PCI Express link: which ASPM states the link may enter (both
// ends must enable them; the chip's side follows its Link Control unless 0xFE57 forces it,
// and 0xFE59 bit 3 keeps it out), the L1 exit that follows when L1 is taken away, the
// registers that show it (0xFE7A; 0xFD66 on the chips whose port cannot read it while the
// link leaves L1), and the data transfers that start while the link may go to sleep.
#include "chip.h"

namespace hwsim::kc {

namespace {
constexpr uint16_t kLinkControl = 0x80;    // PCI Express capability (0x70) + 0x10
constexpr uint8_t kAspmBits = 0x03;        // bit 0 L0s, bit 1 L1
constexpr uint8_t kAspmL1 = 0x02;
constexpr uint16_t kForceCtl = 0xFE57;     // bits 5:4 force L1/L0s, bits 1:0 their value
constexpr uint8_t kForceShift = 4;
constexpr uint16_t kAspmBlock = 0xFE59;    // bit 3: the chip stays out of L0s and L1
constexpr uint8_t kAspmBlocked = 0x08;
// The link state register 0xFE7A: bits 3:0 the link (1 L0, 4 leaving L1), bits 7:4 ASPM (1 idle: no state can be
// entered; 2 armed: L0s or L1 may be entered).
constexpr uint8_t kL0 = 0x01, kLeavingL1 = 0x04, kAspmIdle = 0x10, kAspmArmed = 0x20;
} // namespace

uint8_t Chip::link_aspm() const
{
    if (regs_.peek(kAspmBlock) & kAspmBlocked)
        return 0;
    const uint8_t own = uint8_t(cfg_.read32(0, kLinkControl) & kAspmBits);
    const uint8_t force = regs_.peek(kForceCtl);
    const uint8_t forced = uint8_t((force >> kForceShift) & kAspmBits);
    const uint8_t chip_side = uint8_t((own & ~forced) | (force & forced));
    return uint8_t(chip_side & cfg_.upstream_aspm() & kAspmBits);
}

bool Chip::leaving_l1() const { return sched_.now() < l1_exit_end_; }

void Chip::link_changed()
{
    const bool l1 = link_aspm() & kAspmL1;
    if (link_l1_ && !l1)
        l1_exit_end_ = sched_.now() + l1_exit_time_;
    link_l1_ = l1;
}

void Chip::link_reset()
{
    link_l1_ = false;
    l1_exit_end_ = 0;
}

uint8_t Chip::link_state() const
{
    return uint8_t((leaving_l1() ? kLeavingL1 : kL0) | (link_aspm() ? kAspmArmed : kAspmIdle));
}

bool Chip::port_read_stalls(uint16_t addr) const
{
    if (stalled_read_ != 0 && reg_index(addr) == reg_index(stalled_read_))
        return true;
    return profile_.l1_exit_unreadable && reg_index(addr) == reg_index(profile_.l1_exit_unreadable) && leaving_l1();
}

void Chip::data_transfer_started()
{
    if (profile_.aspm_off_for_io && link_aspm())
        transfers_with_aspm_++;
}

} // namespace hwsim::kc
