/*
 * Turns the words after the program name into an Options, in two passes over one index: leading
 * words that start with "-" are options, and the rest is a sequence of commands. Each command's
 * entry in the command table parses its own arguments and moves the shared index past them, so
 * several commands can follow one another. Numbers, sizes and --param values all go through one
 * digit reader that refuses overflow. The first error stops the parse with its reason in `error`,
 * and `out` then keeps what was filled in before it.
 */
#include "options.h"

#include <algorithm>

#include <hwsim/cards/profile.h>

#include "commands.h"
#include "reader_setup.h"

namespace readersim {

namespace {

// Returns -1 for a character that is no digit of `base`: 'a' gives 10, which base 16 accepts and
// base 10 refuses. The 99 lies above both bases, so other characters fail the same comparison.
int digit_value(char c, unsigned base)
{
    const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    return v < int(base) ? v : -1;
}

// The digits of `text` from `from` in `base` into *value; *used receives how many were read.
bool digits(const std::string& text, size_t from, unsigned base, uint64_t* value, size_t* used)
{
    uint64_t v = 0;
    size_t i = from;
    for (; i < text.size() && digit_value(text[i], base) >= 0; i++) {
        const unsigned d = unsigned(digit_value(text[i], base));
        // Tested before multiplying, since unsigned arithmetic would wrap unnoticed. In base 10,
        // 18446744073709551615 passes: before its last digit v is 1844674407370955161, equal to
        // (UINT64_MAX - 5) / 10. A last digit of 6 lowers that limit by one and is refused.
        if (v > (UINT64_MAX - d) / base)
            return false;
        v = v * base + d;
    }
    if (i == from)
        return false;
    *value = v;
    *used = i - from;
    return true;
}

// --name VALUE options.
bool take_value(const std::vector<std::string>& args, size_t* i, std::string* value, std::string* error)
{
    // On success *i rests on the value, so the caller's own increment steps past it. The value may
    // itself begin with "-".
    if (*i + 1 >= args.size()) {
        *error = args[*i] + " needs a value";
        return false;
    }
    *value = args[++*i];
    return true;
}

bool parse_param(const std::string& text, Param* out, std::string* error)
{
    // The first "=" splits the text, so a second one lands in the value and fails there as a
    // non-digit.
    const size_t eq = text.find('=');
    uint64_t value = 0;
    if (eq == std::string::npos || eq == 0 || !parse_number(text.substr(eq + 1), &value) || value > 0xFFFFFFFFu) {
        *error = "bad --param \"" + text + "\" (NAME=VALUE, the value a number of 32 bits)";
        return false;
    }
    *out = {text.substr(0, eq), uint32_t(value)};
    return true;
}

} // namespace

bool parse_number(const std::string& text, uint64_t* value)
{
    // A bare "0x" is too short to count as hexadecimal: it is read as decimal 0 with an "x" left
    // over, and fails.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    size_t used = 0;
    const size_t from = hex ? 2 : 0;
    return digits(text, from, hex ? 16 : 10, value, &used) && from + used == text.size();
}

// A size is a number as parse_number takes it (decimal, or hexadecimal after 0x), with
// an optional unit after it.
bool parse_size(const std::string& text, uint64_t* bytes)
{
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const size_t from = hex ? 2 : 0;
    uint64_t value = 0;
    size_t used = 0;
    if (!digits(text, from, hex ? 16 : 10, &value, &used))
        return false;
    used += from;
    static const struct {
        char suffix;
        unsigned shift;
    } units[] = {{'K', 10}, {'M', 20}, {'G', 30}, {'T', 40}};
    unsigned shift = 0;
    // Exactly one character may follow the digits. No unit letter is a hexadecimal digit, so
    // "0x10K" is 16 shifted by 10, or 16384.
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
    // Bits shifted out at the top would be lost: 16777215T still fits, 16777216T would be 2^64 and
    // is refused.
    if (shift != 0 && value > (~0ull >> shift))
        return false;
    *bytes = value << shift;
    return true;
}

bool parse_options(const std::vector<std::string>& args, Options* out, std::string* error)
{
    size_t i = 0;
    // The first word without a leading "-" ends the options; later words, dashed or not, go to the
    // commands.
    for (; i < args.size() && args[i].rfind("-", 0) == 0; i++) {
        // Bound to the element, so it still names the option after take_value has advanced i.
        const std::string& a = args[i];
        std::string value;
        // Recorded before the duplicate check below, which therefore looks for a count above one.
        // Flags without a value may repeat.
        out->given.push_back(a);
        if (a == "--help" || a == "-h") {
            out->help = true;
        } else if (a == "--stats") {
            out->stats = true;
        } else if (a == "--log-on-error") {
            out->log_on_error = true;
        } else if (a == "--user") {
            out->user = true;
        } else if (a == "--chip" || a == "--card" || a == "--image" || a == "--card-profile" || a == "--size" ||
                   a == "--param" || a == "--ms" || a == "--lun" || a == "--machine") {
            if (!take_value(args, &i, &value, error))
                return false;
            // Every option but --param names one thing: a second value would silently
            // replace the first.
            if (a != "--param" && std::count(out->given.begin(), out->given.end(), a) > 1) {
                *error = a + " is given twice";
                return false;
            }
            // --size is the one name left for the final branch. It refuses zero because a size of
            // 0 in Options means that none was given.
            if (a == "--chip") {
                out->chip = value;
            } else if (a == "--card") {
                out->card = value;
            } else if (a == "--ms") {
                out->ms = value;
            } else if (a == "--lun") {
                if (!parse_number(value, &out->lun) || out->lun > 7) {
                    *error = "bad LUN \"" + value + "\" (0 to 7)";
                    return false;
                }
            } else if (a == "--machine") {
                if (value != "laptop" && value != "desktop") {
                    *error = "bad machine \"" + value + "\" (laptop or desktop)";
                    return false;
                }
                out->machine = value;
            } else if (a == "--image") {
                out->image = value;
            } else if (a == "--card-profile") {
                out->card_profile = value;
            } else if (a == "--param") {
                Param p;
                if (!parse_param(value, &p, error))
                    return false;
                out->params.push_back(p);
            } else if (!parse_size(value, &out->size) || out->size == 0) {
                *error = "bad size \"" + value + "\" (a number of bytes, or with K, M, G or T)";
                return false;
            }
        } else {
            *error = "unknown option " + a;
            return false;
        }
    }
    // Help needs no command and leaves any that follow unparsed, but a bad option before or after
    // --help has already failed.
    if (out->help)
        return true;
    if (i == args.size()) {
        *error = "no command given";
        return false;
    }
    while (i < args.size()) {
        const CommandSpec* command = find_command(args[i]);
        if (command == nullptr) {
            *error = "unknown command \"" + args[i] + "\"";
            return false;
        }
        Command c;
        c.name = args[i++];
        const size_t first = i;
        // A parser that fails without a reason of its own gets the command's usage line. This
        // relies on `error` being empty when parse_options is called.
        if (!command->parse(args, &i, &c, error)) {
            if (error->empty())
                *error = std::string("usage: ") + command->usage;
            return false;
        }
        // Keeps the raw words the parser consumed, from just after the name up to where it left i.
        c.args.assign(args.begin() + long(first), args.begin() + long(i));
        out->commands.push_back(std::move(c));
    }
    return true;
}

std::string usage()
{
    std::string text = "usage: readersim [--chip CHIP] [--card KIND] [--size SIZE] [--image FILE]\n"
                       "                 " + std::string(setup_options_usage()) + "\n"
                       "                 [--machine laptop|desktop] [--stats]\n"
                       "                 [--log-on-error] [--user] [--help] COMMAND...\n"
                       "numbers are decimal, or hexadecimal after 0x; SIZE may end in K, M, G or T\n"
                       "commands:\n";
    for (const CommandSpec& c : command_table()) {
        // Pads the usage to 36 columns so the help texts line up; a longer one gets a single
        // space.
        const std::string u = c.usage;
        text += "  " + u + std::string(u.size() < 36 ? 36 - u.size() : 1, ' ') + c.help + "\n";
    }
    text += "chips: " + chip_list() + "\n";
    text += "card kinds:";
    for (const std::string& n : hwsim::cards::builtin_profile_names())
        text += " " + n;
    return text + "\n" + kinds_usage();
}

} // namespace readersim
