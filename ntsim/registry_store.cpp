/*
 * Keeps a registry as an in-memory tree of keys and fills it from a text fixture. Parents own
 * their subkeys through shared_ptr, while the link back up is a raw pointer that removal clears.
 * Paths are split into components and walked from the root or a base key, with names compared
 * regardless of ASCII case. The loader turns each section line into a created key and stores the
 * value lines after it there. Nothing here takes a lock, so callers must serialise access.
 */
#include "registry_store.h"

#include <cstdlib>

namespace ntsim::registry {

namespace {

// Only a to z are folded, so names that differ in the case of an accented letter are different
// names.
char16_t fold(char16_t c)
{
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    // Carriage returns are stripped at the end only, which lets files with CRLF line ends load.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Writes the low byte first whatever the host's byte order: 0x12345678 with 4 bytes gives 78 56 34
// 12.
void append_le(std::vector<UCHAR>& out, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<UCHAR>(v >> (8 * i)));
}

// The terminator is part of the stored data: "ab" becomes 61 00 62 00 00 00.
void append_wide(std::vector<UCHAR>& out, const std::u16string& s)
{
    for (char16_t c : s)
        append_le(out, c, 2);
    append_le(out, 0, 2);
}

// Takes items of one or two hex digits, so "1,ff" gives 01 FF. Empty text is valid and gives no
// bytes, and one comma at the end is accepted; an empty item elsewhere fails. Bytes parsed before
// a failure stay in `out`.
bool parse_hex_bytes(std::string_view text, std::vector<UCHAR>* out)
{
    while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view item = trim(text.substr(0, comma));
        if (item.empty() || item.size() > 2)
            return false;
        char* end = nullptr;
        std::string digits(item);
        unsigned long v = std::strtoul(digits.c_str(), &end, 16);
        if (*end != '\0')
            return false;
        out->push_back(static_cast<UCHAR>(v));
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    return true;
}

// `"Name"=type:data` or `@=type:data`.
bool parse_value(std::string_view line, Value* value)
{
    // Index where the equals sign must stand. For `@` the name stays empty, which marks the
    // default value.
    size_t eq;
    if (line.front() == '@') {
        eq = 1;
    } else {
        // The name ends at the next quote, as there is no escape for a quote inside it. Searching
        // from index 1 skips the opening one.
        size_t close = line.find('"', 1);
        if (line.front() != '"' || close == std::string_view::npos)
            return false;
        value->name = widen(line.substr(1, close - 1));
        eq = close + 1;
    }
    if (eq >= line.size() || line[eq] != '=')
        return false;
    std::string_view rest = line.substr(eq + 1);
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos)
        return false;
    std::string_view type = trim(rest.substr(0, colon));
    std::string_view data = rest.substr(colon + 1);
    std::string digits(trim(data));
    char* end = nullptr;
    if (type == "dword" || type == "qword") {
        // Digits are read as hex, so `dword:10` stores 16. The end pointer must reach the
        // terminator, which rejects trailing text.
        unsigned long long v = std::strtoull(digits.c_str(), &end, 16);
        if (digits.empty() || *end != '\0')
            return false;
        bool dword = type == "dword";
        if (dword && v > 0xFFFFFFFFull)
            return false;
        value->type = dword ? REG_DWORD : REG_QWORD;
        append_le(value->data, v, dword ? 4 : 8);
    } else if (type == "sz" || type == "expand_sz") {
        value->type = type == "sz" ? REG_SZ : REG_EXPAND_SZ;
        // Uses the untrimmed data, so spaces right after the colon belong to the string. Those at
        // the end of the line were already removed by load.
        append_wide(value->data, widen(data));
    } else if (type == "multi_sz") {
        // Strings separated by commas; "\," is a comma inside a string, "\\" a backslash.
        value->type = REG_MULTI_SZ;
        std::string item;
        bool any = false;
        // Runs one step past the end so that the last string, which has no comma after it, is
        // stored by the same branch.
        for (size_t i = 0; i <= data.size(); ++i) {
            if (i == data.size() || data[i] == ',') {
                // Wholly empty data adds no string, leaving just the closing NUL. `a,b` becomes a,
                // NUL, b, NUL, NUL.
                if (i < data.size() || any || !item.empty())
                    append_wide(value->data, widen(item));
                item.clear();
                // A backslash escapes only a comma or another backslash; before other characters
                // it is kept, so `C:\dir` needs no doubling.
                any = true;
            } else if (data[i] == '\\' && i + 1 < data.size() && (data[i + 1] == ',' || data[i + 1] == '\\')) {
                item.push_back(data[++i]);
            } else {
                item.push_back(data[i]);
            }
        }
        append_le(value->data, 0, 2);
    } else if (type == "hex" || type.substr(0, 4) == "hex(") {
        value->type = REG_BINARY;
        if (type != "hex") {
            // The number between the brackets is a hex type code: `hex(7)` gives type 7,
            // REG_MULTI_SZ. For a bare `hex(` the subtraction wraps, but substr then yields an
            // empty string and the next check rejects it.
            std::string n(type.substr(4, type.size() - 5));
            if (type.back() != ')' || n.empty())
                return false;
            value->type = static_cast<ULONG>(std::strtoul(n.c_str(), &end, 16));
            if (*end != '\0')
                return false;
        }
        if (!parse_hex_bytes(trim(data), &value->data))
            return false;
    } else {
        return false;
    }
    return true;
}

} // namespace

bool same_name(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return true;
}

// Decodes UTF-8 by the lead byte's high bits, then takes six bits from each following byte. E2 82
// AC becomes 20AC. Continuation bytes are not validated, and a sequence cut off by the end of the
// text yields what was gathered.
std::u16string widen(std::string_view utf8)
{
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        auto c = static_cast<unsigned char>(utf8[i]);
        uint32_t cp;
        int extra;
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else {
            cp = c & 0x07;
            extra = 3;
        }
        ++i;
        for (int k = 0; k < extra && i < utf8.size(); ++k, ++i)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i]) & 0x3F);
        if (cp >= 0x10000) {
            // Code points beyond 16 bits need a surrogate pair: 1F600 less 10000 is F600, which
            // gives D83D and DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// One leading backslash is optional, so `\A\B` and `A\B` both give A and B. An empty path succeeds
// with no parts, which open uses to return the starting key itself. Doubled or trailing separators
// fail, and `parts` may then hold the components already read.
bool split_path(std::u16string_view path, std::vector<std::u16string>* parts)
{
    parts->clear();
    while (!path.empty()) {
        if (path.front() == u'\\')
            path.remove_prefix(1);
        size_t sep = path.find(u'\\');
        std::u16string_view part = path.substr(0, sep);
        if (part.empty())
            return false;
        parts->emplace_back(part);
        if (sep == std::u16string_view::npos)
            break;
        path.remove_prefix(sep);
        if (path.size() == 1)
            return false; // trailing separator
    }
    return true;
}

// The pointer refers into the values vector, so adding or removing a value can invalidate it.
Value* Key::find_value(std::u16string_view value_name)
{
    for (auto& v : values)
        if (same_name(v.name, value_name))
            return &v;
    return nullptr;
}

// Overwriting keeps the position and the spelling of the existing name; only type and data change.
void Key::set_value(const std::u16string& value_name, ULONG type, const void* data, ULONG length)
{
    Value* v = find_value(value_name);
    if (!v) {
        values.push_back(Value{value_name, type, {}});
        v = &values.back();
    }
    auto bytes = static_cast<const UCHAR*>(data);
    v->type = type;
    v->data.assign(bytes, bytes + length);
}

bool Key::remove_value(std::u16string_view value_name)
{
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (same_name(it->name, value_name)) {
            values.erase(it);
            // Returns at once because erase has invalidated the iterator.
            return true;
        }
    }
    return false;
}

std::shared_ptr<Key> Key::find_subkey(std::u16string_view key_name) const
{
    for (const auto& k : subkeys)
        if (same_name(k->name, key_name))
            return k;
    return nullptr;
}

// Climbs the parent links, giving for example `\REGISTRY\MACHINE\Software`, spelled as the keys
// were created. A removed key has no parent, so only its own name remains.
std::u16string Key::path() const
{
    if (!parent)
        return u"\\" + name;
    return parent->path() + u"\\" + name;
}

// The root and both hives exist from the start, so an absolute path always has a root to walk
// from.
Store::Store() : root_(std::make_shared<Key>())
{
    root_->name = u"REGISTRY";
    for (const char16_t* hive : {u"MACHINE", u"USER"}) {
        auto k = std::make_shared<Key>();
        k->name = hive;
        k->parent = root_.get();
        root_->subkeys.push_back(k);
    }
}

static bool strip_root(std::u16string_view* path)
{
    // An absolute path names the root first: "\Registry\...".
    std::u16string_view prefix = u"\\REGISTRY";
    if (path->size() < prefix.size() || !same_name(path->substr(0, prefix.size()), prefix))
        return false;
    path->remove_prefix(prefix.size());
    // The prefix must end at a component boundary, otherwise `\REGISTRYX` would pass as the root.
    return path->empty() || path->front() == u'\\';
}

// A null base means an absolute path. An empty path relative to a base returns the base.
std::shared_ptr<Key> Store::open(const std::shared_ptr<Key>& base, std::u16string_view path) const
{
    std::shared_ptr<Key> key = base;
    if (!key) {
        if (!strip_root(&path))
            return nullptr;
        key = root_;
    }
    std::vector<std::u16string> parts;
    if (!split_path(path, &parts))
        return nullptr;
    for (const auto& part : parts) {
        key = key->find_subkey(part);
        if (!key)
            return nullptr;
    }
    return key;
}

NTSTATUS Store::create(const std::shared_ptr<Key>& base, std::u16string_view path, bool all_levels,
                       std::shared_ptr<Key>* out, bool* created)
{
    std::shared_ptr<Key> key = base;
    if (!key) {
        if (!strip_root(&path))
            return STATUS_OBJECT_PATH_NOT_FOUND;
        key = root_;
    }
    // A removed key can still be held by a caller. Refusing it here stops new subkeys from hanging
    // off a key that is no longer in the tree.
    if (key->deleted)
        return STATUS_KEY_DELETED;
    std::vector<std::u16string> parts;
    if (!split_path(path, &parts) || parts.empty())
        return STATUS_OBJECT_NAME_INVALID;
    *created = false;
    for (size_t i = 0; i < parts.size(); ++i) {
        std::shared_ptr<Key> next = key->find_subkey(parts[i]);
        if (!next) {
            // Without all_levels only the last component may be missing. This returns before
            // anything has been added, so a failed create leaves the tree unchanged.
            if (i + 1 < parts.size() && !all_levels)
                return STATUS_OBJECT_NAME_NOT_FOUND;
            next = std::make_shared<Key>();
            next->name = parts[i];
            next->parent = key.get();
            key->subkeys.push_back(next);
            *created = i + 1 == parts.size();
        }
        key = next;
    }
    *out = key;
    return STATUS_SUCCESS;
}

// Takes out leaf keys only, so no subkey is left with a dangling parent pointer. The subkey check
// comes first: a hive with subkeys reports STATUS_CANNOT_DELETE, an empty one
// STATUS_ACCESS_DENIED.
NTSTATUS Store::remove(const std::shared_ptr<Key>& key)
{
    if (key->deleted)
        return STATUS_KEY_DELETED;
    if (!key->subkeys.empty())
        return STATUS_CANNOT_DELETE;
    if (!key->parent || !key->parent->parent)
        return STATUS_ACCESS_DENIED; // the root and the hives stay
    auto& siblings = key->parent->subkeys;
    for (auto it = siblings.begin(); it != siblings.end(); ++it) {
        if (it->get() == key.get()) {
            siblings.erase(it);
            break;
        }
    }
    // Holders of the key see the flag, and clearing the raw pointer matters because the parent may
    // be removed, and freed, before they let go.
    key->deleted = true;
    key->parent = nullptr;
    return STATUS_SUCCESS;
}

// Stops at the first bad line and keeps what earlier lines stored. Repeating a section reopens the
// same key, and a repeated value replaces the earlier one.
bool Store::load(std::string_view text, std::string* error)
{
    std::shared_ptr<Key> key;
    int number = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = trim(text.substr(0, nl));
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // Counted before blank and comment lines are skipped, so the number in the error matches
        // the text.
        ++number;
        if (line.empty() || line.front() == ';' || line.front() == '#')
            continue;
        bool ok;
        if (line.front() == '[') {
            bool created;
            ok = line.back() == ']' &&
                 NT_SUCCESS(create(nullptr, widen(line.substr(1, line.size() - 2)), true, &key, &created));
        } else {
            Value value;
            // A value line before the first section has no key to go to and is an error.
            ok = key && parse_value(line, &value);
            if (ok)
                key->set_value(value.name, value.type, value.data.data(), static_cast<ULONG>(value.data.size()));
        }
        if (!ok) {
            if (error)
                *error = "registry fixture line " + std::to_string(number) + ": " + std::string(line);
            return false;
        }
    }
    return true;
}

} // namespace ntsim::registry
