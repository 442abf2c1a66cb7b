/*
 * Works out the LED's state from the current register values on each call, storing nothing;
 * automatic drive outranks the GPIO pin.
 */
#include "led.h"

#include "registers.h"

namespace hwsim::pq {

Led led_state(const Profile& p, const RegisterBank& r)
{
    if (p.auto_led) {
        const uint8_t drive = r.peek(reg::kAutoLed) & reg::kAutoLedDriveMask;
        if (drive == reg::kAutoLedOn)
            return Led::on;
        if (drive == reg::kAutoLedBlink)
            return Led::blinking;
    }
    // Other drive values also land here; a high level bit counts only while the output bit is set.
    const bool driven = r.peek(reg::kGpioLedOutput) & reg::kGpioLedBit;
    return driven && (r.peek(reg::kGpioLedLevel) & reg::kGpioLedBit) ? Led::on : Led::off;
}

} // namespace hwsim::pq
