/*
 * Lets tests load and inspect the same registry tree that the Zw routines work on, without handles
 * or access rights. Each access to the tree holds the table lock. The typed readers go through
 * read_value, which copies the type and bytes under that lock, and decode the copy afterwards; a
 * missing key, a missing value or a wrong type all give an empty optional.
 */
#include "registry.h"

#include <cstring>

#include "io_state.h"

namespace ntsim::registry {

bool load_fixture(std::string_view text, std::string* error)
{
    std::lock_guard<std::mutex> lock(io::table_lock());
    return io::state().registry.load(text, error);
}

bool key_exists(std::string_view path)
{
    std::lock_guard<std::mutex> lock(io::table_lock());
    return io::state().registry.open(nullptr, widen(path)) != nullptr;
}

std::optional<ValueData> read_value(std::string_view path, std::string_view name)
{
    std::lock_guard<std::mutex> lock(io::table_lock());
    auto key = io::state().registry.open(nullptr, widen(path));
    Value* v = key ? key->find_value(widen(name)) : nullptr;
    if (!v)
        return std::nullopt;
    return ValueData{v->type, v->data};
}

std::optional<ULONG> read_dword(std::string_view path, std::string_view name)
{
    auto v = read_value(path, name);
    if (!v || v->type != REG_DWORD || v->data.size() != sizeof(ULONG))
        return std::nullopt;
    ULONG value;
    std::memcpy(&value, v->data.data(), sizeof value);
    return value;
}

std::optional<std::u16string> read_string(std::string_view path, std::string_view name)
{
    auto v = read_value(path, name);
    if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ))
        return std::nullopt;
    // An odd last byte is dropped: 7 bytes give 3 characters.
    std::u16string s(reinterpret_cast<const char16_t*>(v->data.data()), v->data.size() / sizeof(char16_t));
    while (!s.empty() && s.back() == 0)
        s.pop_back();
    return s;
}

} // namespace ntsim::registry
