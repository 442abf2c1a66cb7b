// The whole command line checked against the card and the file system before the first
// command runs, so that a refused line has done nothing: LBAs and counts within the
// card, input files readable regular files of whole sectors, output files neither
// directories nor the card's image.
#pragma once

#include <cstdint>
#include <string>

#include "options.h"

namespace readersim {

// False with a one-line reason at the first command that cannot run; `card_sectors` is
// the card's capacity, `image` the image path (empty: none).
bool check_plan(const Options& o, uint64_t card_sectors, const std::string& image, std::string* error);

} // namespace readersim
