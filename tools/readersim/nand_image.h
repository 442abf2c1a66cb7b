// The image of a raw NAND card (--image with --card ms-legacy or xd): the whole card in
// the NAND layout (nand_cards.h). A file of some length holds the card of that capacity; a
// missing or empty file is made at the setup's capacity, erased (0xFF), and the card goes
// in as from the factory. The driver erases and rewrites blocks as it maps them, even for
// reads, so the image is always opened for writing.
#pragma once

#include <string>

#include "options.h"
#include "session.h"

namespace readersim {

// Opens (or makes) the image of o.image into the setup's card: its capacity, its media and
// whether it is fresh. False with a one-line reason for a device or FIFO, a length no
// capacity of the kind has (or another than --size gives), or a file that cannot be
// written or made.
bool open_nand_image(const Options& o, ReaderSetup* out, std::string* error);

} // namespace readersim
