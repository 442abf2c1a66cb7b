// The registry's tree: keys under "\REGISTRY" ("\REGISTRY\MACHINE", "\REGISTRY\USER")
// with typed values. Names keep the case they were created with and compare
// case-insensitively. A deleted key stays alive for handles still open on it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nt/host/kernel.h>

namespace ntsim::registry {

struct Value {
    std::u16string name;  // empty: the key's default value
    ULONG type = REG_NONE;
    std::vector<UCHAR> data;
};

struct Key {
    std::u16string name;
    Key* parent = nullptr;
    std::vector<std::shared_ptr<Key>> subkeys;  // in creation order
    std::vector<Value> values;                  // in creation order
    bool deleted = false;

    Value* find_value(std::u16string_view value_name);
    void set_value(const std::u16string& value_name, ULONG type, const void* data, ULONG length);
    bool remove_value(std::u16string_view value_name);
    std::shared_ptr<Key> find_subkey(std::u16string_view key_name) const;
    std::u16string path() const;
};

bool same_name(std::u16string_view a, std::u16string_view b);

class Store {
public:
    Store();

    // Key at `path` below `base` (the root for an absolute path "\Registry\..."), or nullptr.
    std::shared_ptr<Key> open(const std::shared_ptr<Key>& base, std::u16string_view path) const;
    // Opens or creates the key. With all_levels, missing parents are created too;
    // otherwise a missing parent gives STATUS_OBJECT_NAME_NOT_FOUND.
    NTSTATUS create(const std::shared_ptr<Key>& base, std::u16string_view path, bool all_levels,
                    std::shared_ptr<Key>* key, bool* created);
    // STATUS_CANNOT_DELETE while the key has subkeys.
    NTSTATUS remove(const std::shared_ptr<Key>& key);

    std::shared_ptr<Key> root() const { return root_; }

    // Loads a fixture (format in ntsim/README.md). On a malformed line returns
    // false with `error` naming the line; what came before it stays loaded.
    bool load(std::string_view text, std::string* error);

private:
    std::shared_ptr<Key> root_;
};

// Splits "\A\B\C" into its components; false for an empty component.
bool split_path(std::u16string_view path, std::vector<std::u16string>* parts);

std::u16string widen(std::string_view utf8);

} // namespace ntsim::registry
