// A card-side engine of the kc chip (the legacy SD engine today; the Memory
// Stick and UHS-II engines plug in the same way). The chip forwards writes of
// the engine's registers, asks whether it is busy (a batch check entry keeps
// waiting while any engine could still change what it checks), and tells it
// when slot gating or the card clock changed.
#pragma once

#include <cstdint>

namespace hwsim::kc {

class CardEngine {
public:
    virtual ~CardEngine() = default;
    // True when the engine decodes this register (14-bit index) as a trigger.
    virtual bool owns(uint16_t addr) const = 0;
    virtual void register_written(uint16_t addr, uint8_t value) = 0;
    virtual bool busy() const = 0;
    // Slot power, clock, width, phases or voltage may have changed.
    virtual void bus_changed() = 0;
    // Stops whatever runs (stop bits, removal, power loss); raises nothing.
    virtual void abort() = 0;
};

} // namespace hwsim::kc
