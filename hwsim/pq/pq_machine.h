// Plugs a pq reader into a machine: one function below a root port.
//
//   Machine machine(scheduler);
//   RootPort& port = add_root_port(machine, 0x1C, 0, 1);
//   PqFunction& reader = plug_pq_reader(machine, port, 0, kPq50Mp);
#pragma once

#include "hwsim/machine_builder.h"
#include "pq_function.h"

namespace hwsim::pq {

inline PqFunction& plug_pq_reader(Machine& machine, const RootPort& port, uint8_t dev, Variant v)
{
    return plug_below<PqFunction>(machine, port, dev, 0, v);
}

} // namespace hwsim::pq
