// A card's visit to the started reader, for the fuzz targets that bring their own card:
// the slot emptied, the card inserted, the driver's identification awaited, a few reads
// and a write through the child disk when the card became ready, and the card removed
// again (the driver has noticed by the time this returns).
//
// With `patience_ms` the card is pulled that long after its insertion instead, wherever
// the driver is then (identifying it, retrying, or done): a card the driver gives up on
// only after its retries (a minute and more of virtual time) costs less, and removal
// meets the driver at every step.
#pragma once

#include <hwsim/cards/sd_bus.h>

#include "reader_host.h"

namespace fuzz {

void card_visit(Reader& reader, hwsim::cards::SdBus* card, ULONG patience_ms = 0);

// The target's health: the reader still has its child disk (the slot may be empty).
bool child_present(readersim::Session& session);

} // namespace fuzz
