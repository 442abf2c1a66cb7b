// Key handles: the kernel's handle table (objects.h) holds them, ZwClose closes them.
#pragma once

#include <memory>

#include "registry_store.h"

namespace ntsim::registry {

// Opens or creates `path` (relative to the key `root`, or absolute when root is NULL)
// and returns a handle with `access`.
NTSTATUS open_key(HANDLE root, PCUNICODE_STRING path, ACCESS_MASK access, bool create, bool all_levels,
                  PHANDLE handle, PULONG disposition);
// The key behind a handle, when the handle grants every right in `needed`.
NTSTATUS key_of(HANDLE handle, ACCESS_MASK needed, std::shared_ptr<Key>* key);
// The full path of the key behind a key object (what ObReferenceObjectByHandle gives
// for a key handle); false when `object` is no key object. Table lock held.
bool key_object_path(void* object, std::u16string* path);

} // namespace ntsim::registry
