// Plugs a kc reader into a machine the way the board has it: one function,
// or for kc61b the reader at function 0 with the network controller at
// function 1 beside it.
//
//   Machine machine(scheduler);
//   RootPort& port = add_root_port(machine, 0x1C, 0, 1);
//   KcFunction& reader = plug_kc_reader(machine, port, 0, ChipId::kc31);
#pragma once

#include "hwsim/machine_builder.h"
#include "kc61b_network.h"

namespace hwsim::kc {

// `xd_slot`: the test chip with the xD slot on (not for kc61b).
inline KcFunction& plug_kc_reader(Machine& machine, RootPort& port, uint8_t dev, ChipId chip, bool xd_slot = false)
{
    KcFunction* reader;
    if (chip != ChipId::kc61b) {
        reader = &plug_below<KcFunction>(machine, port, dev, 0, chip, machine.scheduler(), machine.memory(), xd_slot);
    } else {
        auto& kc61b = plug_below<Kc61bFunction>(machine, port, dev, 0, machine.scheduler(), machine.memory());
        kc61b.set_network(&plug_below<NicFunction>(machine, port, dev, 1));
        reader = &kc61b;
    }
    port.connect(*reader);
    reader->set_upstream(&port);
    return *reader;
}

} // namespace hwsim::kc
