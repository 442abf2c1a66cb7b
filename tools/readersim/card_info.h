// The card as the driver identified it (kind, speed mode, its clock choice) and the bus
// as the card model sees it, in words.
#pragma once

#include <string>

#include <hwsim/cards/sd_bus.h>
#include <nt/kernel.h>

namespace readersim {

class Session;

// What the driver of the session identified, each driver's own (card_info.cpp for
// Tavrel, orlune/pq_card_info.cpp for Orlune):
// "SDHC, high speed" or "MMC, DDR52 on 4 lines"; empty when no SD-class card is ready.
std::string card_description(Session& s);
// The mode's name as bench reports it ("SDR104", "high speed"...).
std::string mode_name(Session& s);
// "4-bit at 49.0 MHz, 3.3 V" (bus_text.cpp, both drivers).
std::string bus_description(const hwsim::cards::BusConditions& bus);
// The drive letter the driver found for the child's volume and the label it wrote for
// Explorer there: "D: \"SDHC\"", "D: (no label)" or "none".
std::string drive_description(PDEVICE_OBJECT child);

} // namespace readersim
