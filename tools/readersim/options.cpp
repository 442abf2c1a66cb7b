#include "options.h"

#include <hwsim/cards/profile.h>

#include "commands.h"

namespace readersim {

bool parse_size(const std::string& text, uint64_t* bytes)
{
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    size_t used = 0;
    unsigned long long value = 0;
    try {
        value = std::stoull(text, &used, 10);
    } catch (...) {
        return false;
    }
    static const struct {
        char suffix;
        unsigned shift;
    } units[] = {{'K', 10}, {'M', 20}, {'G', 30}, {'T', 40}};
    unsigned shift = 0;
    if (used + 1 == text.size()) {
        bool known = false;
        for (const auto& u : units)
            if (text[used] == u.suffix || text[used] == u.suffix + ('a' - 'A')) {
                shift = u.shift;
                known = true;
            }
        if (!known)
            return false;
    } else if (used != text.size()) {
        return false;
    }
    if (shift != 0 && value > (~0ull >> shift))
        return false;
    *bytes = value << shift;
    return true;
}

namespace {

// --name VALUE options.
bool take_value(const std::vector<std::string>& args, size_t* i, std::string* value, std::string* error)
{
    if (*i + 1 >= args.size()) {
        *error = args[*i] + " needs a value";
        return false;
    }
    *value = args[++*i];
    return true;
}

} // namespace

bool parse_options(const std::vector<std::string>& args, Options* out, std::string* error)
{
    size_t i = 0;
    for (; i < args.size() && args[i].rfind("--", 0) == 0; i++) {
        const std::string& a = args[i];
        std::string value;
        out->given.push_back(a);
        if (a == "--stats") {
            out->stats = true;
        } else if (a == "--chip" || a == "--card" || a == "--image" || a == "--card-profile" || a == "--size") {
            if (!take_value(args, &i, &value, error))
                return false;
            if (a == "--chip")
                out->chip = value;
            else if (a == "--card")
                out->card = value;
            else if (a == "--image")
                out->image = value;
            else if (a == "--card-profile")
                out->card_profile = value;
            else if (!parse_size(value, &out->size) || out->size == 0) {
                *error = "bad size \"" + value + "\" (a number of bytes, or with K, M, G or T)";
                return false;
            }
        } else {
            *error = "unknown option " + a;
            return false;
        }
    }
    if (i == args.size()) {
        *error = "no command given";
        return false;
    }
    while (i < args.size()) {
        const CommandSpec* syntax = find_command(args[i]);
        if (syntax == nullptr) {
            *error = "unknown command \"" + args[i] + "\"";
            return false;
        }
        Command c{args[i++], {}};
        for (unsigned n = 0; n < syntax->arguments; n++, i++) {
            if (i == args.size()) {
                *error = std::string("usage: ") + syntax->usage;
                return false;
            }
            c.args.push_back(args[i]);
        }
        out->commands.push_back(std::move(c));
    }
    return true;
}

std::string usage()
{
    std::string text = "usage: readersim [--chip kc31|kc31a] [--card KIND] [--size SIZE] [--image FILE]\n"
                       "                 [--card-profile FILE] [--stats] COMMAND...\n"
                       "commands:\n";
    for (const CommandSpec& c : command_table()) {
        const std::string u = c.usage;
        text += "  " + u + std::string(u.size() < 24 ? 24 - u.size() : 1, ' ') + c.help + "\n";
    }
    text += "card kinds:";
    for (const std::string& n : hwsim::cards::builtin_profile_names())
        text += " " + n;
    return text + "\n";
}

} // namespace readersim
