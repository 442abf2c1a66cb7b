// The card as the driver identified it (kind, speed mode, its clock choice) and the bus
// as the card model sees it, in words.
#pragma once

#include <functional>
#include <string>

#include <hwsim/cards/sd_bus.h>
#include <hwsim/cards/uhs2_timing.h>
#include <nt/kernel.h>

namespace readersim {

class Session;

// What the driver of the session identified, each driver's own (card_info.cpp for
// Tavrel, orlune/pq_card_info.cpp for Orlune):
// "SDHC, high speed" or "MMC, DDR52 on 4 lines"; empty when no SD-class card is ready.
std::string card_description(Session& s);
// The mode's name as bench reports it ("SDR104", "high speed", "UHS-II B 2L-HD"...).
std::string mode_name(Session& s);
// The UHS-II lanes the ready card's data runs on: the link's range and N_FCU, with the
// duplex the driver chose; false when the card is not on the UHS-II link.
bool uhs2_lanes(Session& s, hwsim::cards::Uhs2LaneSetup* lanes);
// "4-bit at 49.0 MHz, 3.3 V" (bus_text.cpp, both drivers).
std::string bus_description(const hwsim::cards::BusConditions& bus);
// A Memory Stick's bus as its model sees it, the figure bench uses too: "4-bit bus at
// 39.0 MHz" (bus_text.cpp).
std::string ms_bus_description(const hwsim::cards::BusConditions& bus);
// The same as bench's mode of a Memory Stick row: "4-bit 39.0 MHz".
std::string ms_mode_text(const hwsim::cards::BusConditions& bus);
// "UHS-II lanes at 3.12 Gbit/s (range B), two-lane half duplex, N_FCU 64" (bus_text.cpp).
std::string lanes_description(const hwsim::cards::Uhs2LaneSetup& lanes);
// The drive letter the driver found for the child's volume and the label it wrote for
// Explorer there: "D: \"SDHC\"", "D: (no label)" or "none".
std::string drive_description(PDEVICE_OBJECT child);
// The same for both drivers (bus_text.cpp): the drive `letter` gives (0 or no letter:
// none yet) and the label for Explorer under that letter's DriveIcons key. The driver
// finds the letter and writes the label beside the tool's thread: the letter is asked a
// few times over a little virtual time.
std::string drive_text(const std::function<WCHAR()>& letter);

} // namespace readersim
