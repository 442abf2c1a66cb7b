// Shorthand for the usual shape of a test machine: a root port on bus 0 and
// the reader's functions on the bus below it.
//
//   Machine machine(scheduler);
//   RootPort& port = add_root_port(machine, 0x1C, 0, 1);     // 00:1c.0 -> bus 1
//   auto& reader = plug_below<MyChip>(machine, port, 0, 0);  // 01:00.0
#pragma once

#include <utility>

#include "machine.h"
#include "pci_root_port.h"

namespace hwsim {

// A root port at 00:dev.fn whose secondary (and subordinate) bus is
// `secondary_bus`; its port number is the secondary bus number.
inline RootPort& add_root_port(Machine& machine, uint8_t dev, uint8_t fn, uint8_t secondary_bus)
{
    return machine.plug_new<RootPort>(0, dev, fn, uint8_t(0), secondary_bus, secondary_bus);
}

// A new function of type T at dev.fn on the port's secondary bus.
template <typename T, typename... Args>
T& plug_below(Machine& machine, const RootPort& port, uint8_t dev, uint8_t fn, Args&&... args)
{
    return machine.plug_new<T>(port.secondary_bus(), dev, fn, std::forward<Args>(args)...);
}

} // namespace hwsim
