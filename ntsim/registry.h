// The registry as tests see it: load a fixture (format in ntsim/README.md), read
// back what drivers wrote. Paths are "\Registry\Machine\...", case-insensitive.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nt/host/kernel.h>

namespace ntsim::registry {

// False, with `error` naming the offending line, when the fixture is malformed.
bool load_fixture(std::string_view text, std::string* error = nullptr);

struct ValueData {
    ULONG type;
    std::vector<UCHAR> data;
};

bool key_exists(std::string_view path);
std::optional<ValueData> read_value(std::string_view path, std::string_view name);
std::optional<ULONG> read_dword(std::string_view path, std::string_view name);
// REG_SZ / REG_EXPAND_SZ without the terminating NUL.
std::optional<std::u16string> read_string(std::string_view path, std::string_view name);

} // namespace ntsim::registry
