// The card as the driver identified it (kind, speed mode, its clock choice) and the bus
// as the card model sees it, in words.
#pragma once

#include <string>

#include <hwsim/cards/sd_bus.h>
#include <nt/kernel.h>

struct cr;

namespace readersim {

// "SDHC, high speed" or "MMC, DDR52 on 4 lines"; empty when no SD-class card is ready.
std::string card_description(cr* c);
// "4-bit at 49.0 MHz, 3.3 V".
std::string bus_description(const hwsim::cards::BusConditions& bus);
// The mode's name as bench reports it ("SDR104", "high speed"...).
std::string mode_name(cr* c);
// The drive letter the driver found for the child's volume and the label it wrote for
// Explorer there: "D: \"SDHC\"", "D: (no label)" or "none".
std::string drive_description(PDEVICE_OBJECT child);

} // namespace readersim
