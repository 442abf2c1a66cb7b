// The reader and card a command line asks for: the chip, the card's registers (a
// built-in kind or a register file), its size, and the image file holding its contents.
#pragma once

#include <string>
#include <vector>

#include "options.h"
#include "session.h"

namespace readersim {

// False with a one-line reason for an unknown chip or card kind, an unreadable or
// malformed register file, a size the card kind cannot have, or an image that cannot be
// opened.
bool make_reader_setup(const Options& options, ReaderSetup* out, std::string* error);

// The chips --chip takes, in order.
std::vector<std::string> chip_names();

} // namespace readersim
