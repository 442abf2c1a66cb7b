// Profile files: "key = value" lines, '#' comments, long hex values continued
// on following lines that start with white space. See README.md.
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "profile.h"

namespace hwsim::cards {

namespace {

// Uhs2Kind in order.
constexpr const char* kUhs2Names[] = {"no", "full", "range-a", "no-train", "ranges-cd"};
// The order follows the index into sample_windows and drive_windows, so "hs", at 1, names element
// 1 of both. The names become parts of file keys. A timing added to kTimingCount without a name
// here would leave a null pointer for setters() and format_profile to read.
constexpr const char* kTimingNames[kTimingCount] = {"default", "hs", "sdr12", "sdr25", "sdr50",
                                                    "sdr104", "ddr50", "ddr200", "hs200"};

// Narrows the half-open range [a, b) from both ends. A string of white space only ends with a == b
// and gives an empty string.
std::string trim(const std::string& s)
{
    size_t a = 0, b = s.size();
    // The cast is needed because isspace is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    while (a < b && std::isspace(static_cast<unsigned char>(s[a])))
        ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1])))
        --b;
    return s.substr(a, b - a);
}

// Hex bytes, white space between digit pairs allowed; exactly `want` bytes
// unless `want` is 0 (then up to `most`).
bool parse_hex(const std::string& v, size_t want, size_t most, std::vector<uint8_t>* out, std::string* why)
{
    // White space is dropped before the digits are paired, so only the total number of digits
    // counts: "ab cd" and "abcd" both give the bytes ab and cd.
    std::string digits;
    for (char c : v) {
        if (std::isspace(static_cast<unsigned char>(c)))
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            *why = std::string("'") + c + "' is not a hex digit";
            return false;
        }
        digits += c;
    }
    if (digits.size() % 2) {
        *why = "odd number of hex digits";
        return false;
    }
    // The output is overwritten before its length is checked, so after a failure it may hold a
    // value of the wrong size. Callers must discard it then.
    out->clear();
    // stoul cannot throw here: each pair was checked to be hex digits, and two of them give at
    // most 255.
    for (size_t i = 0; i < digits.size(); i += 2)
        out->push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    // With `want` 0 an empty value passes and gives no bytes. With `want` 16 the value needs
    // exactly 32 digits.
    if (want ? out->size() != want : out->size() > most) {
        *why = "expected " + std::to_string(want ? want : most) + (want ? "" : " or fewer") + " bytes, got " +
               std::to_string(out->size());
        return false;
    }
    return true;
}

// Accepts the string only if all of it is one number not above `limit`, the limit itself included.
// `out` is already written when the range check fails, so callers read into a local first.
bool parse_number(const std::string& v, int base, uint64_t limit, uint64_t* out, std::string* why)
{
    size_t used = 0;
    std::string s = v;
    if (base == 16 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s = s.substr(2);
    try {
        // stoull would take a sign and wrap a negative number round, turning "-1" into the largest
        // 64-bit value, so signs are refused beforehand.
        if (s.empty() || s[0] == '-' || s[0] == '+')
            throw std::invalid_argument("sign");
        *out = std::stoull(s, &used, base);
    } catch (const std::exception&) {
        // Overflow of 64 bits and text without digits both end up here, and both are reported as
        // not being a number.
        used = 0;
    }
    // stoull stops at the first character it cannot use. For "12ab" in decimal it reports 2
    // characters used out of 4, which is refused here.
    if (used == 0 || used != s.size()) {
        *why = "'" + v + "' is not a " + (base == 16 ? "hex" : "decimal") + " number";
        return false;
    }
    if (*out > limit) {
        *why = "'" + v + "' is out of range (at most " + std::to_string(limit) + ")";
        return false;
    }
    return true;
}

// N comes from the register's own type, so the text must give exactly that many bytes. The bytes
// pass through a temporary, which leaves the register unchanged on failure.
template <size_t N> bool parse_register(const std::string& v, std::array<uint8_t, N>* r, std::string* why)
{
    std::vector<uint8_t> bytes;
    if (!parse_hex(v, N, 0, &bytes, why))
        return false;
    std::copy(bytes.begin(), bytes.end(), r->begin());
    return true;
}

// CID and CSD: byte 15 of 00 asks for the CRC to be computed; any other value must match.
bool parse_sealed(const std::string& v, Reg128* r, std::string* why)
{
    if (!parse_register(v, r, why))
        return false;
    // The given byte must be saved first, because seal_crc writes the computed CRC over byte 15.
    // On a mismatch the register keeps the computed byte, and parse_profile drops the whole
    // profile.
    const uint8_t given = (*r)[15];
    seal_crc(*r);
    if (given != 0 && given != (*r)[15]) {
        char buf[80];
        std::snprintf(buf, sizeof buf, "CRC byte %02x does not match the register (%02x)", given, (*r)[15]);
        *why = buf;
        return false;
    }
    return true;
}

// Reads two decimal words. A third word of any kind lands in `rest` and makes the value invalid.
bool parse_window(const std::string& v, PhaseWindow* w, std::string* why)
{
    std::istringstream in(v);
    std::string a, b, rest;
    in >> a >> b >> rest;
    uint64_t first = 0, count = 0;
    if (a.empty() || b.empty() || !rest.empty()) {
        *why = "expected '<first phase> <count>'";
        return false;
    }
    // The first phase counts from 0 and so stops at kPhaseCount - 1, while the count may be the
    // full kPhaseCount. Each is bounded on its own, and a count of 0 is accepted.
    if (!parse_number(a, 10, kPhaseCount - 1, &first, why) || !parse_number(b, 10, kPhaseCount, &count, why))
        return false;
    *w = {uint8_t(first), uint8_t(count)};
    return true;
}

// Durations are at most an hour of virtual time, so that adding one to the clock never
// wraps. Sizes of the programming model stay within what a card could have.
constexpr uint64_t kLongestTime = 3'600'000'000'000ull;
constexpr uint64_t kLargestPage = 1ull << 24;
// 4 GiB. The constant has to be 64 bits wide, as the shift would overflow an int.
constexpr uint64_t kLargestAu = 1ull << 32;
// Bounds both buffer_pages and cache_pages.
constexpr uint64_t kMostBufferPages = 1024;

using Setter = std::function<bool(const std::string&, CardProfile&, std::string*)>;

// Makes the setter for one integer field. The lambda captures by value because it outlives this
// call in the table. `limit` must fit T, since the cast would cut off higher bits: rca, a
// uint16_t, is given 0xFFFF.
template <typename T> Setter number_key(T CardProfile::*member, int base, uint64_t limit)
{
    return [=](const std::string& v, CardProfile& p, std::string* why) {
        uint64_t n = 0;
        if (!parse_number(v, base, limit, &n, why))
            return false;
        p.*member = T(n);
        return true;
    };
}

// The same as number_key for a field of the nested p.write, which a pointer to a CardProfile
// member cannot reach. These values are decimal only.
template <typename T> Setter write_key(T WriteTiming::*member, uint64_t limit)
{
    return [=](const std::string& v, CardProfile& p, std::string* why) {
        uint64_t n = 0;
        if (!parse_number(v, 10, limit, &n, why))
            return false;
        p.write.*member = T(n);
        return true;
    };
}

// The match is exact: "Yes", "1" or "true" is an error and leaves the field as it was.
Setter yes_no_key(bool CardProfile::*member)
{
    return [member](const std::string& v, CardProfile& p, std::string* why) {
        if (v != "yes" && v != "no") {
            *why = "expected 'yes' or 'no'";
            return false;
        }
        p.*member = v == "yes";
        return true;
    };
}

// For plain byte registers without a CRC check. The length follows from the member's type, so scr
// takes 8 bytes and ext_csd 512.
template <typename T> Setter register_key(T CardProfile::*member)
{
    return [=](const std::string& v, CardProfile& p, std::string* why) { return parse_register(v, &(p.*member), why); };
}

// Maps each file key except "base" to the code that checks and stores its value. The table is
// built on the first call and lives until the program ends, so references into it stay valid.
// Setters look at their own value only; rules that join several keys belong in validate().
const std::map<std::string, Setter>& setters()
{
    static const std::map<std::string, Setter> table = [] {
        std::map<std::string, Setter> t;
        t["name"] = [](const std::string& v, CardProfile& p, std::string*) { p.name = v; return true; };
        t["family"] = [](const std::string& v, CardProfile& p, std::string* why) {
            if (v != "sd" && v != "mmc") {
                *why = "expected 'sd' or 'mmc'";
                return false;
            }
            p.family = v == "sd" ? CardFamily::Sd : CardFamily::Mmc;
            return true;
        };
        t["cmd8"] = yes_no_key(&CardProfile::answers_cmd8);
        t["pcie"] = yes_no_key(&CardProfile::pcie);
        t["uhs2"] = [](const std::string& v, CardProfile& p, std::string* why) {
            // The index found is the enum value: "range-a" is at index 2, which is
            // Uhs2Kind::range_a. Reordering either list alone would select the wrong kind.
            for (unsigned i = 0; i < std::size(kUhs2Names); i++)
                if (v == kUhs2Names[i]) {
                    p.uhs2 = Uhs2Kind(i);
                    return true;
                }
            *why = "expected 'no', 'full', 'range-a', 'no-train' or 'ranges-cd'";
            return false;
        };
        // The limit leaves out bit 31, the busy bit, which a profile's OCR does not contain.
        t["ocr"] = number_key(&CardProfile::ocr, 16, 0x7FFFFFFF);
        t["cid"] = [](const std::string& v, CardProfile& p, std::string* why) { return parse_sealed(v, &p.cid, why); };
        t["csd"] = [](const std::string& v, CardProfile& p, std::string* why) { return parse_sealed(v, &p.csd, why); };
        t["scr"] = register_key(&CardProfile::scr);
        t["sd_status"] = register_key(&CardProfile::sd_status);
        t["switch_status"] = register_key(&CardProfile::switch_status);
        t["ext_csd"] = register_key(&CardProfile::ext_csd);
        // A value of 2 passes the number check and fails the list below it, while 9 is already out
        // of range. Whether 8 suits the card's family is left to validate(), as the family key may
        // come later.
        t["max_width"] = [](const std::string& v, CardProfile& p, std::string* why) {
            uint64_t n = 0;
            if (!parse_number(v, 10, 8, &n, why))
                return false;
            if (n != 1 && n != 4 && n != 8) {
                *why = "expected 1, 4 or 8";
                return false;
            }
            p.max_width = unsigned(n);
            return true;
        };
        t["max_clock"] = number_key(&CardProfile::max_clock_hz, 10, 0xFFFFFFFF);
        t["rca"] = number_key(&CardProfile::rca, 16, 0xFFFF);
        t["uhs2_rca_node"] = yes_no_key(&CardProfile::uhs2_rca_is_node);
        // Zero to 16 bytes. An empty value clears a password that came from the base card.
        t["password"] = [](const std::string& v, CardProfile& p, std::string* why) {
            return parse_hex(v, 0, 16, &p.password, why);
        };
        t["init_time_ns"] = number_key(&CardProfile::init_time, 10, kLongestTime);
        t["read_latency_ns"] = number_key(&CardProfile::read_latency, 10, kLongestTime);
        t["block_read_ns"] = number_key(&CardProfile::block_read, 10, kLongestTime);
        t["cache_pages"] = number_key(&CardProfile::cache_pages, 10, kMostBufferPages);
        t["cache_random_program_ns"] = number_key(&CardProfile::cache_random_program, 10, kLongestTime);
        t["task_latency_spread_ns"] = number_key(&CardProfile::task_latency_spread, 10, kLongestTime);
        t["erase_busy_ns"] = number_key(&CardProfile::erase_busy, 10, kLongestTime);
        t["switch_busy_ns"] = number_key(&CardProfile::switch_busy, 10, kLongestTime);
        t["page_size"] = write_key(&WriteTiming::page_size, kLargestPage);
        t["page_program_ns"] = write_key(&WriteTiming::page_program, kLongestTime);
        t["au_size"] = write_key(&WriteTiming::au_size, kLargestAu);
        t["au_program_ns"] = write_key(&WriteTiming::au_program, kLongestTime);
        t["buffer_pages"] = write_key(&WriteTiming::buffer_pages, kMostBufferPages);
        t["random_program_ns"] = write_key(&WriteTiming::random_program, kLongestTime);
        // Adds two keys per timing, such as "sample_window.hs" and "drive_window.hs" for i = 1.
        // Each lambda must copy i, because the loop variable is gone when the setter runs.
        for (unsigned i = 0; i < kTimingCount; ++i) {
            t[std::string("sample_window.") + kTimingNames[i]] = [i](const std::string& v, CardProfile& p, std::string* why) {
                return parse_window(v, &p.sample_windows[i], why);
            };
            t[std::string("drive_window.") + kTimingNames[i]] = [i](const std::string& v, CardProfile& p, std::string* why) {
                return parse_window(v, &p.drive_windows[i], why);
            };
        }
        return t;
    }();
    return table;
}

// Whole-profile checks after every key was read.
bool validate(const CardProfile& p, std::string* why)
{
    // Family and width may come in either order, or one of them from the base card, so the pair
    // can only be judged once all keys are in.
    if (p.is_sd() && p.max_width == 8) {
        *why = "an SD card has at most 4 data lines";
        return false;
    }
    if (p.capacity() < 512) {
        *why = "the registers describe a card smaller than one block";
        return false;
    }
    if (p.max_clock_hz == 0) {
        *why = "max_clock must not be 0";
        return false;
    }
    const WriteTiming& w = p.write;
    // Data arrives in 512-byte blocks, and ProgramQueue closes a page when a block ends exactly on
    // a page boundary, so boundaries must fall between blocks. The zero test comes first because
    // page_size is a divisor here and in the next check.
    if (w.page_size == 0 || w.page_size % 512) {
        *why = "page_size must be a non-zero multiple of 512";
        return false;
    }
    // ProgramQueue divides by au_size, so it cannot be 0. Being a multiple keeps each page inside
    // one unit: 16 KiB pages in a 4 MiB unit make 256 whole pages.
    if (w.au_size == 0 || w.au_size % w.page_size) {
        *why = "au_size must be a non-zero multiple of page_size";
        return false;
    }
    if (w.buffer_pages == 0) {
        *why = "buffer_pages must not be 0";
        return false;
    }
    // cache_timing uses the cache's pages as receive buffers, hence the same lower bound as for
    // buffer_pages.
    if (p.cache_pages == 0) {
        *why = "cache_pages must not be 0";
        return false;
    }
    return true;
}

// One key with its complete value. `line` is where the key stood, even if the value runs over
// later lines, and is what error messages quote.
struct Entry {
    unsigned line;
    std::string key, value;
};

// Turns the text into entries in file order, without knowing any key. Order matters to the caller,
// which accepts "base" only as the first entry.
bool split_entries(const std::string& text, std::vector<Entry>* entries, std::string* error)
{
    std::istringstream in(text);
    std::string raw;
    unsigned n = 0;
    while (std::getline(in, raw)) {
        ++n;
        // A '#' cuts off the rest of the line wherever it stands, inside a value too. Without one,
        // find returns npos and substr takes the whole line.
        const std::string line = trim(raw.substr(0, raw.find('#')));
        // Blank and comment lines do not end a value, so they may stand between its continuation
        // lines. Past this test raw has at least one character, which raw[0] below relies on.
        if (line.empty())
            continue;
        const bool continued = std::isspace(static_cast<unsigned char>(raw[0]));
        // An indented line that contains '=' starts a new entry, so keys may be indented. An
        // indented line without '=' before any entry has nothing to continue and is reported as an
        // error below.
        if (continued && !entries->empty() && line.find('=') == std::string::npos) {
            // A value that starts on the next line gets no leading space, so that
            // format_profile writes it back as it was read.
            std::string& value = entries->back().value;
            value += (value.empty() ? "" : " ") + line;
            continue;
        }
        // Only the first '=' separates: "name = a=b" gives the value "a=b".
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            *error = "line " + std::to_string(n) + ": expected 'key = value'";
            return false;
        }
        entries->push_back({n, trim(line.substr(0, eq)), trim(line.substr(eq + 1))});
    }
    return true;
}

// Lower-case hex, high digit first. With per_line 0 everything stays on one line; otherwise a
// break comes before each multiple of it, so 64 bytes at 32 per line break once. The spaces after
// a break make split_entries read the next line as a continuation.
std::string hex(const uint8_t* p, size_t n, size_t per_line)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i && per_line && i % per_line == 0)
            s += "\n   ";
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

} // namespace

// Builds the profile in a local and copies it to `out` only after all checks have passed, so a
// failed parse leaves the caller's profile untouched.
bool parse_profile(const std::string& text, CardProfile* out, std::string* error)
{
    std::vector<Entry> entries;
    if (!split_entries(text, &entries, error))
        return false;
    CardProfile p;
    std::set<std::string> seen;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const std::string where = "line " + std::to_string(e.line) + ": " + e.key + ": ";
        // insert reports false in `second` for a key already present. A repeated key is an error
        // rather than the last one winning, and this covers "base" too.
        if (!seen.insert(e.key).second) {
            *error = where + "given twice";
            return false;
        }
        if (e.key == "base") {
            // builtin_profile fills the whole profile, so a base further down would wipe out the
            // keys before it. `i` counts entries, so comments and blank lines may precede it.
            if (i != 0) {
                *error = where + "must be the first key";
                return false;
            }
            if (!builtin_profile(e.value, &p)) {
                *error = where + "no built-in card '" + e.value + "'";
                return false;
            }
            continue;
        }
        auto it = setters().find(e.key);
        if (it == setters().end()) {
            *error = where + "unknown key";
            return false;
        }
        std::string why;
        if (!it->second(e.value, p, &why)) {
            *error = where + why;
            return false;
        }
    }
    // A CID or CSD no key gave (a profile without base) is zeros with its CRC byte, as a
    // given one with a CRC byte of 00 is: a sealed register never ends in 00.
    for (Reg128* reg : {&p.cid, &p.csd})
        if ((*reg)[15] == 0)
            seal_crc(*reg);
    // These faults can come from several keys together, so the message has no line number.
    std::string why;
    if (!validate(p, &why)) {
        *error = "profile: " + why;
        return false;
    }
    *out = p;
    return true;
}

// Writes values out in full and no "base" line, so the text does not depend on the built-in cards.
std::string format_profile(const CardProfile& p)
{
    std::ostringstream o;
    char word[16];
    o << "name = " << p.name << "\n";
    o << "family = " << (p.is_sd() ? "sd" : "mmc") << "\n";
    // snprintf pads with zeros to a fixed width and leaves the stream in decimal for the numbers
    // that follow.
    std::snprintf(word, sizeof word, "%08x", p.ocr);
    o << "ocr = " << word << "\n";
    o << "cmd8 = " << (p.answers_cmd8 ? "yes" : "no") << "\n";
    o << "pcie = " << (p.pcie ? "yes" : "no") << "\n";
    o << "uhs2 = " << kUhs2Names[unsigned(p.uhs2)] << "\n";
    // The CRC byte is written along with the rest, and parse_sealed checks it when the text is
    // read back.
    o << "cid = " << hex(p.cid.data(), 16, 0) << "\n";
    o << "csd = " << hex(p.csd.data(), 16, 0) << "\n";
    o << "scr = " << hex(p.scr.data(), 8, 0) << "\n";
    // The value starts on an indented line of its own. split_entries then finds an empty value
    // after '=' and fills it from the lines below; 64 bytes take two of them.
    o << "sd_status =\n    " << hex(p.sd_status.data(), 64, 32) << "\n";
    o << "switch_status =\n    " << hex(p.switch_status.data(), 64, 32) << "\n";
    o << "ext_csd =\n    " << hex(p.ext_csd.data(), 512, 32) << "\n";
    o << "max_width = " << p.max_width << "\n";
    o << "max_clock = " << p.max_clock_hz << "\n";
    std::snprintf(word, sizeof word, "%04x", p.rca);
    o << "rca = " << word << "\n";
    // Without this key the password stays empty on reading, which means a card that is not locked
    // at power-up.
    if (!p.password.empty())
        o << "password = " << hex(p.password.data(), p.password.size(), 0) << "\n";
    o << "init_time_ns = " << p.init_time << "\n";
    o << "read_latency_ns = " << p.read_latency << "\n";
    o << "block_read_ns = " << p.block_read << "\n";
    o << "task_latency_spread_ns = " << p.task_latency_spread << "\n";
    o << "page_size = " << p.write.page_size << "\n";
    o << "page_program_ns = " << p.write.page_program << "\n";
    o << "au_size = " << p.write.au_size << "\n";
    o << "au_program_ns = " << p.write.au_program << "\n";
    o << "buffer_pages = " << p.write.buffer_pages << "\n";
    o << "random_program_ns = " << p.write.random_program << "\n";
    o << "cache_pages = " << p.cache_pages << "\n";
    o << "cache_random_program_ns = " << p.cache_random_program << "\n";
    o << "erase_busy_ns = " << p.erase_busy << "\n";
    o << "switch_busy_ns = " << p.switch_busy << "\n";
    for (unsigned i = 0; i < kTimingCount; ++i) {
        // Written as "<first phase> <count>", the form parse_window expects. The casts make
        // byte-sized fields print as numbers instead of characters.
        o << "sample_window." << kTimingNames[i] << " = " << unsigned(p.sample_windows[i].first) << " "
          << unsigned(p.sample_windows[i].count) << "\n";
        o << "drive_window." << kTimingNames[i] << " = " << unsigned(p.drive_windows[i].first) << " "
          << unsigned(p.drive_windows[i].count) << "\n";
    }
    return o.str();
}

} // namespace hwsim::cards
