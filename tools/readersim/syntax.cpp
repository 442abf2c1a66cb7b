/*
 * Reads the words of each command from one shared argument list, with `i` as the cursor that every
 * reader moves past what it took. A false return has two forms: a word of the wrong form puts a
 * message in `error`, while a line that ends too early leaves `error` as it was. Fields of the
 * command may be partly filled after a failure.
 */
#include "syntax.h"

namespace readersim::syntax {

namespace {

// The next word, or false when the line ended.
bool word(const std::vector<std::string>& args, size_t* i, std::string* out)
{
    if (*i >= args.size())
        return false;
    *out = args[(*i)++];
    return true;
}

// The cursor has already passed the word when it turns out not to be a number.
bool number(const std::vector<std::string>& args, size_t* i, const char* what, const char* command, uint64_t* value,
            std::string* error)
{
    std::string text;
    if (!word(args, i, &text))
        return false;
    if (!parse_number(text, value)) {
        *error = std::string(command) + ": " + what + " \"" + text + "\" is not a number (decimal, or hexadecimal after 0x)";
        return false;
    }
    return true;
}

// Hex digit pairs, 1 to 16 bytes.
bool cdb_bytes(const std::string& text, std::vector<uint8_t>* out)
{
    // 32 digits make the 16-byte limit; an odd count such as "123" is refused, not padded.
    if (text.empty() || text.size() % 2 != 0 || text.size() > 32)
        return false;
    out->clear();
    for (size_t k = 0; k < text.size(); k += 2) {
        uint64_t byte = 0;
        if (!parse_number("0x" + text.substr(k, 2), &byte))
            return false;
        out->push_back(uint8_t(byte));
    }
    return true;
}

} // namespace

bool none(const std::vector<std::string>&, size_t*, Command*, std::string*) { return true; }

// The || chain stops at the first missing or bad word, so the order of the calls is the order on
// the command line.
bool read(const std::vector<std::string>& args, size_t* i, Command* c, std::string* error)
{
    if (!number(args, i, "LBA", "read", &c->lba, error) || !number(args, i, "COUNT", "read", &c->count, error) ||
        !word(args, i, &c->file))
        return false;
    if (c->count == 0) {
        *error = "read: COUNT is at least 1";
        return false;
    }
    return true;
}

bool write(const std::vector<std::string>& args, size_t* i, Command* c, std::string* error)
{
    return number(args, i, "LBA", "write", &c->lba, error) && word(args, i, &c->file);
}

bool scsi(const std::vector<std::string>& args, size_t* i, Command* c, std::string* error)
{
    std::string text;
    if (!word(args, i, &text))
        return false;
    if (!cdb_bytes(text, &c->cdb)) {
        *error = "scsi: \"" + text + "\" is no command block (1 to 16 bytes as pairs of hex digits, such as 1200000024)";
        return false;
    }
    // The next word is only looked at: if it is neither "in" nor "out", it stays for the caller as
    // the start of another command, and this one keeps its default data direction.
    if (*i < args.size() && args[*i] == "in") {
        ++*i;
        c->data = Command::Data::in;
        if (!number(args, i, "N", "scsi", &c->count, error) || !word(args, i, &c->file))
            return false;
        // Checked after FILE is read, so a missing file name ends the parse before a bad N is
        // reported.
        if (c->count == 0 || c->count > SCSI_DATA_MAX) {
            *error = "scsi: N is 1 to " + std::to_string(SCSI_DATA_MAX) + " bytes";
            return false;
        }
    } else if (*i < args.size() && args[*i] == "out") {
        ++*i;
        c->data = Command::Data::out;
        return word(args, i, &c->file);
    }
    return true;
}

} // namespace readersim::syntax
