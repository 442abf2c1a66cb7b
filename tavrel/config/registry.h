// Registry primitives of the driver. Every key is named by an absolute kernel path that
// begins "\REGISTRY\Machine\" (a NUL-terminated wide string of fewer than
// TAV_REG_PATH_MAX characters; a longer path is refused). They keep no state, run at
// PASSIVE_LEVEL in the caller's thread, and report every failure as FALSE: nothing stays
// allocated or open afterwards.
//
// Registry contents are outside input: a value is used only when its type and length are
// the ones asked for, and text is copied only into the room the caller gives.
#pragma once

#include <nt/kernel.h>

// Longest key path, counting its terminator.
constexpr ULONG TAV_REG_PATH_MAX = 256;

// Reads one REG_DWORD of exactly 4 bytes into *value. A missing key or value leaves the
// preset in *value and gives TRUE; a value of another type or size leaves it too and gives
// FALSE, as does a path that cannot be used.
BOOLEAN tav_get_reg_dword(PCWSTR key_path, PCWSTR value_name, PULONG value);

// Writes one REG_DWORD and flushes the key. The key is created when missing, its parent
// is not. TRUE only when the value was written.
BOOLEAN tav_set_reg_dword(PCWSTR key_path, PCWSTR value_name, ULONG value);

// Copies the text of a REG_SZ or REG_EXPAND_SZ value (the empty name selects the key's
// default value) into `buffer` of `buffer_chars` wide characters, NUL-terminated, the rest
// of the buffer zeroed. A text that does not fit with its terminator gives FALSE and an
// empty buffer; so do a missing value and a value of another type.
BOOLEAN tav_get_reg_str(PCWSTR key_path, PCWSTR value_name, PWSTR buffer, ULONG buffer_chars);

// Writes one REG_SZ value, its terminator included, creating missing keys on the way.
BOOLEAN tav_set_reg_str(PCWSTR key_path, PCWSTR value_name, PCWSTR text);

// Creates or opens the key (and, when that fails, its missing parents first) and gives
// an open handle that the caller closes with ZwClose.
BOOLEAN tav_create_reg_key(PHANDLE key, PCWSTR key_path);

// Creates or opens every key along the path, "\REGISTRY" first and the whole path last.
BOOLEAN tav_create_all_parent_keys(PCWSTR key_path);

// Deletes a key that has no subkeys.
BOOLEAN tav_delete_key(PCWSTR key_path);

// Allocates and fills the full kernel name of an open key ("\REGISTRY\MACHINE\..."): an
// OBJECT_NAME_INFORMATION whose text is always NUL-terminated. The caller frees *name with
// tav_free_reg_fullpath. FALSE, with *name NULL, on any failure.
BOOLEAN tav_get_reg_fullpath(HANDLE key, POBJECT_NAME_INFORMATION* name);
void tav_free_reg_fullpath(POBJECT_NAME_INFORMATION name);

// Opens the Plug and Play instance key of a device (the key above its "Device Parameters"
// key) for all access; the caller closes the handle. NULL when it cannot be opened.
HANDLE tav_get_dev_key_handle(PDEVICE_OBJECT device);

// TRUE when the file of this kernel path (such as "\SystemRoot\...") opens for reading.
BOOLEAN tav_file_exist(PCWSTR path);

// Lower layer, shared by the primitives above and by readers that walk keys themselves.

// Opens (or, with `create`, creates without parents) the key `name` below `root` (NULL for
// an absolute path). Case-insensitive, kernel handle.
NTSTATUS tav_reg_open_key(HANDLE root, PCUNICODE_STRING name, ACCESS_MASK access, BOOLEAN create, PHANDLE key);

// Reads one REG_DWORD of exactly 4 bytes from an open key. STATUS_OBJECT_NAME_NOT_FOUND
// for a missing value, STATUS_OBJECT_TYPE_MISMATCH for any other type or size; *value is
// written only on success.
NTSTATUS tav_reg_query_dword(HANDLE key, PCWSTR value_name, PULONG value);

// The value's partial information in a pool block that holds all of it (any type); the
// caller frees the block with ExFreePoolWithTag and *tag.
NTSTATUS tav_reg_query_value_block(HANDLE key, PCWSTR value_name, PKEY_VALUE_PARTIAL_INFORMATION* block, PULONG tag);

// A counted string over a key path; FALSE for NULL, for a path that does not begin with
// a backslash and for a path of TAV_REG_PATH_MAX characters or more.
BOOLEAN tav_reg_path_string(PCWSTR key_path, PUNICODE_STRING path);
