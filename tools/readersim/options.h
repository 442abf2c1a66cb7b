// The command line of readersim: which reader, which card, and the commands to run
// against the child disk, in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace readersim {

struct Command {
    std::string name;
    std::vector<std::string> args;
};

struct Options {
    std::string chip = "kc31";
    std::string card = "sdhc";  // a built-in card kind
    uint64_t size = 0;          // bytes; 0: the card's own size (or the image's)
    std::string image;          // raw image file holding the card's contents
    std::string card_profile;   // register file describing the card instead of `card`
    bool stats = false;
    std::vector<std::string> given; // the options the command line gave, as written ("--chip")
    std::vector<Command> commands;
};

// Fills `out` from the arguments that follow the program name. False, with a one-line
// reason in `error`, for an unknown option or command, a missing or extra argument, or
// a malformed size.
bool parse_options(const std::vector<std::string>& args, Options* out, std::string* error);

// "4096", "512K", "64M", "8G", "2T" (binary multiples) -> bytes. False when malformed
// or beyond 64 bits.
bool parse_size(const std::string& text, uint64_t* bytes);

std::string usage();

} // namespace readersim
