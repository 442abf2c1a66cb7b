// readersim of the 32-bit build: Orlune on a simulated pq reader. It takes
// --chip (pq10, pq20 or pq50; pq20 by default) and the command info; a kc chip
// belongs to the 64-bit build, which runs Tavrel.
#include <iostream>
#include <string>
#include <vector>

#include "pq_session.h"

namespace {

int fail(const std::string& why, int code)
{
    std::cerr << "readersim: " << why << "\n";
    return code;
}

// A command line refused: nothing ran.
int refuse(const std::string& why) { return fail(why, 2); }

const std::string kSyntax = "readersim [--chip pq10|pq20|pq50] info";

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::string chip_name = "pq20";
    bool info = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--help") {
            std::cout << "usage: " << kSyntax << "\n";
            return 0;
        }
        if (args[i] == "--chip" && i + 1 < args.size())
            chip_name = args[++i];
        else if (args[i] == "info")
            info = true;
        else
            return refuse("\"" + args[i] + "\" is not served by the 32-bit readersim (" +
                          kSyntax + ")");
    }
    if (chip_name.rfind("kc", 0) == 0)
        return refuse("chip \"" + chip_name +
                      "\" is a kc reader, which Tavrel drives; this 32-bit readersim runs Orlune (pq10, pq20 or pq50)");
    const readersim::pq::PqChip* chip = nullptr;
    for (const readersim::pq::PqChip& c : readersim::pq::pq_chips())
        if (c.name == chip_name)
            chip = &c;
    if (chip == nullptr)
        return refuse("unknown chip \"" + chip_name + "\" (pq10, pq20 or pq50)");
    if (!info)
        return refuse("no command given (" + kSyntax + ")");
    std::string error;
    if (!readersim::pq::pq_info(*chip, std::cout, &error))
        return fail(error, 1);
    return 0;
}
