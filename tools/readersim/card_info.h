// The card as the driver identified it (kind, speed mode, its clock choice) and the bus
// as the card model sees it, in words.
#pragma once

#include <string>

#include <hwsim/cards/sd_bus.h>
#include <hwsim/cards/uhs2_timing.h>
#include <nt/kernel.h>

struct cr;

namespace readersim {

// "SDHC, high speed" or "MMC, DDR52 on 4 lines"; empty when no SD-class card is ready.
std::string card_description(cr* c);
// "4-bit at 49.0 MHz, 3.3 V".
std::string bus_description(const hwsim::cards::BusConditions& bus);
// The mode's name as bench reports it ("SDR104", "high speed", "UHS-II B 2L-HD"...).
std::string mode_name(cr* c);
// The ready SD card runs on the UHS-II link.
bool on_uhs2(cr* c);
// "UHS-II lanes at 3.12 Gbit/s (range B), two-lane half duplex, N_FCU 64".
std::string lanes_description(cr* c, const hwsim::cards::Uhs2LaneSetup& lanes);
// The drive letter the driver found for the child's volume and the label it wrote for
// Explorer there: "D: \"SDHC\"", "D: (no label)" or "none".
std::string drive_description(PDEVICE_OBJECT child);

} // namespace readersim
