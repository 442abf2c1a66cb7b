// Registry interface of the host build: keys opened by path under
// "\Registry\Machine\..." (names compare case-insensitively), values with their
// types, the information records ZwQuery*/ZwEnumerate* fill, and the Rtl helpers
// that read a table of values in one call. Key handles close with ZwClose (ex.h).
#pragma once

#include "types.h"
#include "ex.h"

extern "C" {

// Access rights on keys.
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
// The two WOW64 bits pick the 64-bit or 32-bit registry view on 64-bit Windows. They are not
// rights on a key, so none of the combined masks below includes them and a caller ORs one in
// explicitly.
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
// The key-specific part is 0x0001 | 0x0008 | 0x0010 = 0x19. SYNCHRONIZE is masked out because a
// key is not an object a thread can wait on, and the standard rights may carry that bit.
#define KEY_READ ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & ~SYNCHRONIZE)
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & ~SYNCHRONIZE)
// Execute access has no meaning of its own for keys: this is KEY_READ, and masking SYNCHRONIZE a
// second time changes nothing.
#define KEY_EXECUTE (KEY_READ & ~SYNCHRONIZE)
// The key-specific bits add up to 0x3F, the six rights from KEY_QUERY_VALUE to KEY_CREATE_LINK.
#define KEY_ALL_ACCESS                                                                                          \
    ((STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS |     \
      KEY_NOTIFY | KEY_CREATE_LINK) &                                                                           \
     ~SYNCHRONIZE)

// ZwCreateKey options and dispositions.
#define REG_OPTION_NON_VOLATILE 0x00000000
#define REG_OPTION_VOLATILE 0x00000001
// These two come back through the Disposition parameter of ZwCreateKey and tell a new key from one
// that was already there; they are not options to pass in.
#define REG_CREATED_NEW_KEY 0x00000001
#define REG_OPENED_EXISTING_KEY 0x00000002

// Value types.
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
// Same number as REG_DWORD, so a switch cannot list both as cases. The REG_QWORD pair below
// behaves the same way.
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
// A run of NUL-terminated strings closed by one more NUL. The list "a", "b" is five characters, a
// 0 b 0 0, so its data length is 10 bytes.
#define REG_MULTI_SZ 7
#define REG_RESOURCE_LIST 8
#define REG_FULL_RESOURCE_DESCRIPTOR 9
#define REG_RESOURCE_REQUIREMENTS_LIST 10
#define REG_QWORD 11
#define REG_QWORD_LITTLE_ENDIAN 11

// The class chooses which record is written to the output buffer. Values count up from 0, so a new
// name in the middle would renumber the ones after it.
typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation,
    KeyValueFullInformation,
    KeyValuePartialInformation,
    KeyValueFullInformationAlign64,
    KeyValuePartialInformationAlign64,
    KeyValueLayerInformation,
    MaxKeyValueInfoClass
} KEY_VALUE_INFORMATION_CLASS;

// Name runs past the declared single character for NameLength bytes and is not NUL-terminated. A
// five-character name makes a record of 12 + 10 = 22 bytes; sizeof gives 16 because of tail
// padding, so sizes should be built from the offset of Name.
typedef struct _KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength; // bytes
    WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;

// Carries name and data together. The name starts at byte 20 and the data is found only through
// DataOffset, since its place depends on the name's length and on alignment.
typedef struct _KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset; // from the start of the record
    ULONG DataLength;
    ULONG NameLength; // bytes
    WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;

// The cheapest record when the caller already knows the name. A REG_DWORD needs 12 + 4 = 16 bytes,
// exactly sizeof this type, so one on the stack is enough; longer data needs a larger buffer.
typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

typedef enum _KEY_INFORMATION_CLASS {
    KeyBasicInformation,
    KeyNodeInformation,
    KeyFullInformation,
    KeyNameInformation,
    KeyCachedInformation,
    KeyFlagsInformation,
    KeyVirtualizationInformation,
    KeyHandleTagsInformation,
    KeyTrustInformation,
    KeyLayerInformation,
    MaxKeyInfoClass
} KEY_INFORMATION_CLASS;

typedef struct _KEY_BASIC_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength; // bytes
    WCHAR Name[1];
} KEY_BASIC_INFORMATION, *PKEY_BASIC_INFORMATION;

// Adds the class string to the basic record. ClassOffset counts from the start of the record, and
// both lengths are in bytes.
typedef struct _KEY_NODE_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset;
    ULONG ClassLength;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_NODE_INFORMATION, *PKEY_NODE_INFORMATION;

// Describes the key as a whole. The Max fields are byte lengths without terminators, useful for
// sizing one buffer before an enumeration of subkeys or values.
typedef struct _KEY_FULL_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset;
    ULONG ClassLength;
    ULONG SubKeys;
    ULONG MaxNameLen;
    ULONG MaxClassLen;
    ULONG Values;
    ULONG MaxValueNameLen;
    ULONG MaxValueDataLen;
    WCHAR Class[1];
} KEY_FULL_INFORMATION, *PKEY_FULL_INFORMATION;

// The key's full path, "\REGISTRY\MACHINE\...".
typedef struct _KEY_NAME_INFORMATION {
    ULONG NameLength; // bytes
    WCHAR Name[1];
} KEY_NAME_INFORMATION, *PKEY_NAME_INFORMATION;

// The offset of the trailing array is the size of the fixed part, which decides between the
// too-small and overflow results described below. These checks stop a changed field from moving
// that border.
static_assert(offsetof(KEY_VALUE_BASIC_INFORMATION, Name) == 12, "KEY_VALUE_BASIC_INFORMATION layout");
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20, "KEY_VALUE_FULL_INFORMATION layout");
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12 && sizeof(KEY_VALUE_PARTIAL_INFORMATION) == 16,
              "KEY_VALUE_PARTIAL_INFORMATION layout");
static_assert(offsetof(KEY_BASIC_INFORMATION, Name) == 16, "KEY_BASIC_INFORMATION layout");
static_assert(offsetof(KEY_NODE_INFORMATION, Name) == 24, "KEY_NODE_INFORMATION layout");
// One 8-byte time and nine ULONGs: 8 + 36 = 44.
static_assert(offsetof(KEY_FULL_INFORMATION, Class) == 44, "KEY_FULL_INFORMATION layout");
static_assert(offsetof(KEY_NAME_INFORMATION, Name) == 4 && sizeof(KEY_NAME_INFORMATION) == 8,
              "KEY_NAME_INFORMATION layout");

// Variable-length records: STATUS_BUFFER_TOO_SMALL when Length does not reach the
// fixed part (nothing written), STATUS_BUFFER_OVERFLOW when it holds the fixed part
// but not the rest (fixed part written), both with *ResultLength = the full size.
// ZwQueryKey answers KeyBasicInformation, KeyNodeInformation and KeyFullInformation
// on a handle with KEY_QUERY_VALUE, and KeyNameInformation on any key handle.
NTSYSAPI NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                    ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition);
NTSYSAPI NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);
// The usual pattern is two calls: the first with a short buffer to learn the size from
// ResultLength, the second with a buffer of that size. The value can change in between, so the
// second call may report overflow again.
NTSYSAPI NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                        KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                                        ULONG Length, PULONG ResultLength);
// DataSize is in bytes and, for string types, should include the terminating NUL: "ab" is stored
// with a size of 6.
NTSYSAPI NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                                      PVOID Data, ULONG DataSize);
// Deleting a key does not close its handle, so ZwClose is still owed afterwards.
NTSYSAPI NTSTATUS NTAPI ZwDeleteKey(HANDLE KeyHandle);
NTSYSAPI NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);
// Index starts at 0 and is raised by the caller until STATUS_NO_MORE_ENTRIES. Deleting subkeys
// during the walk shifts the remaining ones, so a loop that deletes should keep asking for index
// 0.
NTSYSAPI NTSTATUS NTAPI ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                                       PVOID KeyInformation, ULONG Length, PULONG ResultLength);
NTSYSAPI NTSTATUS NTAPI ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                                            KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                            PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
NTSYSAPI NTSTATUS NTAPI ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                                   ULONG Length, PULONG ResultLength);
NTSYSAPI NTSTATUS NTAPI ZwFlushKey(HANDLE KeyHandle);

// ---------------------------------------------------------------------------
// Rtl registry helpers.

typedef NTSTATUS NTAPI RTL_QUERY_REGISTRY_ROUTINE(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                                  ULONG ValueLength, PVOID Context, PVOID EntryContext);
typedef RTL_QUERY_REGISTRY_ROUTINE* PRTL_QUERY_REGISTRY_ROUTINE;

// One row per value to read. The table has no count: it ends at a row whose QueryRoutine and Name
// are both NULL, so an array needs one extra zeroed row or the walk runs past its end.
typedef struct _RTL_QUERY_REGISTRY_TABLE {
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    ULONG Flags;
    PWSTR Name;
    // Passed to QueryRoutine as its last argument; with RTL_QUERY_REGISTRY_DIRECT no routine is
    // called and this is the place the value is stored.
    PVOID EntryContext;
    // Type of the default used when the value is missing. With the type-check flag its top byte
    // also holds the type expected in the registry.
    ULONG DefaultType;
    PVOID DefaultData;
    ULONG DefaultLength;
} RTL_QUERY_REGISTRY_TABLE, *PRTL_QUERY_REGISTRY_TABLE;
#if defined(NT_HOST_64)
// Seven members; on 64-bit each of the three ULONGs is padded to 8 bytes, giving 7 * 8 = 0x38. On
// 32-bit they give 7 * 4 = 0x1C.
static_assert(sizeof(RTL_QUERY_REGISTRY_TABLE) == 0x38, "RTL_QUERY_REGISTRY_TABLE layout");
#else
static_assert(sizeof(RTL_QUERY_REGISTRY_TABLE) == 0x1C, "RTL_QUERY_REGISTRY_TABLE layout");
#endif

#define RTL_QUERY_REGISTRY_SUBKEY 0x00000001
#define RTL_QUERY_REGISTRY_TOPKEY 0x00000002
#define RTL_QUERY_REGISTRY_REQUIRED 0x00000004
#define RTL_QUERY_REGISTRY_NOVALUE 0x00000008
#define RTL_QUERY_REGISTRY_NOEXPAND 0x00000010
#define RTL_QUERY_REGISTRY_DIRECT 0x00000020
#define RTL_QUERY_REGISTRY_DELETE 0x00000040
#define RTL_QUERY_REGISTRY_NOSTRING 0x00000080
#define RTL_QUERY_REGISTRY_TYPECHECK 0x00000100
// Places the expected type in bits 24 to 31 of DefaultType: REG_DWORD becomes 4 << 24 =
// 0x04000000, leaving the low bits for the default's own type.
#define RTL_QUERY_REGISTRY_TYPECHECK_SHIFT 24
#define RTL_QUERY_REGISTRY_TYPECHECK_MASK (0xff << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT)

#define RTL_REGISTRY_ABSOLUTE 0
#define RTL_REGISTRY_SERVICES 1
#define RTL_REGISTRY_CONTROL 2
#define RTL_REGISTRY_WINDOWS_NT 3
#define RTL_REGISTRY_DEVICEMAP 4
#define RTL_REGISTRY_USER 5
#define RTL_REGISTRY_MAXIMUM 6
// This and the next are flags ORed with the small numbers above. With the handle flag, Path
// carries an open key handle instead of a string.
#define RTL_REGISTRY_HANDLE 0x40000000
#define RTL_REGISTRY_OPTIONAL 0x80000000

// Handles the rows in table order and stops at the first failure, so earlier rows may already have
// been stored when an error comes back.
NTSYSAPI NTSTATUS NTAPI RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                               PVOID Context, PVOID Environment);
// RtlQueryRegistryValues that insists on RTL_QUERY_REGISTRY_TYPECHECK for every
// direct entry whose data could overrun a fixed-size EntryContext.
NTSYSAPI NTSTATUS NTAPI RtlQueryRegistryValuesEx(ULONG RelativeTo, PCWSTR Path,
                                                 PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                                 PVOID Environment);
NTSYSAPI NTSTATUS NTAPI RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                                              PVOID ValueData, ULONG ValueLength);
NTSYSAPI NTSTATUS NTAPI RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName);
NTSYSAPI NTSTATUS NTAPI RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path);
NTSYSAPI NTSTATUS NTAPI RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path);

} // extern "C"
