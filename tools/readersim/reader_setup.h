// The reader and card a command line asks for: the chip and its parameter values, the
// card's registers (a built-in kind or a register file), its size, and the image file
// holding its contents.
#pragma once

#include <string>
#include <vector>

#include "options.h"
#include "session.h"

namespace readersim {

// False with a one-line reason for an unknown chip, card kind or parameter name, an
// unreadable or malformed register file, a size the card kind cannot have or that is
// not a whole number of sectors, or an image that cannot be opened as the commands need
// it (read-only when none of them writes). A size the card's registers cannot express
// exactly is rounded down, and `notice` says so.
bool make_reader_setup(const Options& options, ReaderSetup* out, std::string* error, std::string* notice);

// The card of a setup, the same for every driver (card_setup.cpp): its registers (a
// built-in kind or a register file), its size and its image file, with the refusals
// and the rounding notice of make_reader_setup.
bool make_card_setup(const Options& options, ReaderSetup* out, std::string* error, std::string* notice);

// Whether the image at `path` is a device or FIFO, which cannot hold a card; `error` then
// says so in one line.
bool special_image(const std::string& path, std::string* error);

// Whether the chip has a Memory Stick slot.
bool chip_has_ms_slot(const std::string& chip);
// The chips --chip takes, in order.
std::vector<std::string> chip_names();
// The same names as text for messages: "kc31, kc31a, ... or kc61b".
std::string chip_list();
// The help text's parts that differ by driver: the options that set the reader and its
// cards up, and the lines naming the card kinds beyond the SD/MMC ones, with the slots
// they take.
const char* setup_options_usage();
std::string kinds_usage();

} // namespace readersim
