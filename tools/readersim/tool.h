// readersim as a program: the arguments after the program name in, the report on `out`,
// one-line errors on `err`, and the exit code (0 done, 1 a command or the card failed,
// 2 a bad command line or setup).
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace readersim {

int run_readersim(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace readersim
