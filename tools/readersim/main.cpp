// readersim: Tavrel on the simulated kernel and machine, with a card in the reader, and
// commands run against the child disk as a user's tools would (see README.md).
#include <iostream>

#include "tool.h"

int main(int argc, char** argv)
{
    return readersim::run_readersim(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
