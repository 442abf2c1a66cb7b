// The reader's one activity LED, as its registers drive it: on chips with the
// automatic LED, 0x51 lights it or blinks it by itself; otherwise (and while
// 0x51 leaves it alone) the GPIO pin 0x61/0x63 drives it.
#pragma once

#include <cstdint>

#include "hwsim/register_bank.h"
#include "profile.h"

namespace hwsim::pq {

enum class Led : uint8_t { off, on, blinking };

Led led_state(const Profile& p, const RegisterBank& r);

} // namespace hwsim::pq
