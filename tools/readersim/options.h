// The command line of readersim: which reader, which card, and the commands to run
// against the child disk, in order, each with its arguments checked for form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace readersim {

struct Command {
    std::string name;
    std::vector<std::string> args; // the words that followed the name
    // What the words say, by command: read and write LBA, read COUNT (sectors), the bytes
    // a scsi command takes in; the file read from or written to.
    uint64_t lba = 0;
    uint64_t count = 0;
    std::string file;
    // scsi: the command block and the direction of its data.
    std::vector<uint8_t> cdb;
    enum class Data { none, in, out } data = Data::none;
};

// --param NAME=VALUE: a REG_DWORD of the reader's parameter key.
struct Param {
    std::string name;
    uint32_t value = 0;
};

struct Options {
    std::string chip = "kc31";
    std::string card = "sdhc";  // a built-in card kind (an SD/MMC card or a Memory Stick)
    std::string ms;             // a built-in Memory Stick seated beside the SD card; empty: none
    uint64_t lun = 0;           // the LUN whose child disk the commands address
    uint64_t size = 0;          // bytes; 0: the card's own size (or the image's)
    std::string image;          // raw image file holding the card's contents
    std::string card_profile;   // register file describing the card instead of `card`
    std::vector<Param> params;
    // The machine around the reader: a laptop, whose firmware allows the reader runtime
    // D3, or a desktop, whose firmware does not.
    std::string machine = "laptop";
    bool stats = false;
    std::vector<std::string> given; // the options the command line gave, as written ("--chip")
    bool log_on_error = false;  // print the driver's memory log when a command fails
    bool user = false;          // scsi commands come from a caller without administrator rights
    bool help = false;
    std::vector<Command> commands;
};

// Fills `out` from the arguments that follow the program name. False, with a one-line
// reason in `error`, for an unknown option or command, a missing or malformed argument,
// or a malformed size or number.
bool parse_options(const std::vector<std::string>& args, Options* out, std::string* error);

// "4096", "512K", "64M", "8G", "2T" (binary multiples) -> bytes. False when malformed
// or beyond 64 bits.
bool parse_size(const std::string& text, uint64_t* bytes);

// A number as readersim reads LBAs, counts and values: decimal digits ("010" is ten), or
// hexadecimal digits after "0x" or "0X". No sign, no spaces; false when malformed or
// beyond 64 bits.
bool parse_number(const std::string& text, uint64_t* value);

std::string usage();

} // namespace readersim
