// A card's visit to the started reader, for the fuzz targets that bring their own card:
// the slot emptied, the card inserted, the driver's identification awaited, a few reads
// and a write through the child disk when the card became ready, and the card removed
// again (the driver has noticed by the time this returns).
#pragma once

#include <hwsim/cards/sd_bus.h>

#include "reader_host.h"

namespace fuzz {

void card_visit(Reader& reader, hwsim::cards::SdBus* card);

// The target's health: the reader still has its child disk (the slot may be empty).
bool child_present(readersim::Session& session);

} // namespace fuzz
