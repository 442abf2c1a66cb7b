#include "profile.h"

namespace hwsim::pq {

namespace {

// Steps from C8 on read the chip capability register: ASPM bypass and D3cold.
constexpr uint8_t kLateStepCapability = 0x03;

// The reader's L1 substate control byte: inside the L1 PM substates
// capability (Control 1) on the first step, a vendor byte after it later.
constexpr uint16_t kL1ssControlShuttle = 0x110;
constexpr uint16_t kL1ssControlMp = 0x118;

} // namespace

Profile profile(Variant v)
{
    Profile p{};
    p.variant = v;
    p.device_id = ids::PQ10_DEVICE_ID;
    if (v.chip_code != ids::PQ20_CHIP_CODE && v.chip_code != ids::PQ50_CHIP_CODE)
        return p;
    p.adma = p.page_count = p.auto_led = p.power_down = true;
    if (v.chip_code == ids::PQ20_CHIP_CODE) {
        p.device_id = ids::PQ20_DEVICE_ID;
        return p;
    }
    p.device_id = ids::PQ50_DEVICE_ID;
    p.pll = p.ltr = true;
    if (v.step == ids::PQ50_STEP_SHUTTLE) {
        p.wp_active_low = p.pulls = true;
        p.l1ss_control = kL1ssControlShuttle;
        return p;
    }
    p.function_options = true;
    p.l1ss_control = kL1ssControlMp;
    if (v.step == ids::PQ50_STEP_MP)
        return p;
    p.cd_mirror = p.wake_enables = true;
    if (v.step != ids::PQ50_STEP_B8)
        p.capability = kLateStepCapability;
    return p;
}

} // namespace hwsim::pq
