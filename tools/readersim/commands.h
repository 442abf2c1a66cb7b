// The commands readersim runs against the child disk, one table: name, syntax, help,
// the routine that reads its arguments and the routine that does the work inside the
// session.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "options.h"

namespace readersim {

class Session;

// What a command writes: its report on `out`; a failure returns false with a one-line
// reason in `error`.
struct CommandContext {
    Session& session;
    std::ostream& out;
    std::string* error;
    bool user; // scsi: the caller has no administrator rights
};

struct CommandSpec {
    const char* name;
    const char* usage;
    const char* help;
    // Takes the command's words from args[*i] on into `c`, moving *i past them. False when
    // they are missing or malformed; `error` says why (empty: the usage line is the reason).
    bool (*parse)(const std::vector<std::string>& args, size_t* i, Command* c, std::string* error);
    bool (*run)(CommandContext& c, const Command& command);
    bool writes; // may change the card's contents
};

const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(const std::string& name);

} // namespace readersim
