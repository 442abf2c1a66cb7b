// The registry: fixtures, key handles, the information records and their
// buffer-size rules, and RtlQueryRegistryValues' query tables.
#include <cstring>
#include <string>
#include <vector>

#include <nt/kernel.h>
#include <ntsim/registry.h>

#include "support/sim_test.h"

namespace {

// Tests a simulated registry from both sides: fixture text goes in through load_fixture, and the
// tests read it back with the ntsim::registry helpers, with Zw calls on handles, or with
// RtlQueryRegistryValues tables. The tests that need a populated key load this text themselves
// inside run(), so they do not lean on keys left by another test. Buffer lengths and failing table
// entries are parameterized, one row per case. Buffers and targets start out with known contents,
// so a write past the permitted bytes shows up.
constexpr char kFixture[] = R"(
; the service key of a driver
[\Registry\Machine\System\CurrentControlSet\Services\demo\Parameters]
"Timeout"=dword:0000001f
"Name"=sz:Reader
"Ids"=multi_sz:a\,b,c
"Blob"=hex:01,02,03,04,05,06
@=sz:default
[\Registry\Machine\System\CurrentControlSet\Services\demo\Parameters\Sub]
"Big"=qword:0000000100000002
)";

// The key of the fixture's first section, spelled for the Zw calls; the fixture has to be loaded
// before this path can be opened.
const char16_t kParams[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\demo\\Parameters";

class RegistryTest : public ntsim_test::SimTest {
protected:
    // Opens an existing key by absolute path; the caller closes the handle with ZwClose. The
    // status is checked with EXPECT because ASSERT returns without a value and would not compile
    // in a function that returns a HANDLE. A failed open is therefore recorded and the test goes
    // on.
    static HANDLE open(const char16_t* path, ACCESS_MASK access = KEY_READ)
    {
        UNICODE_STRING name;
        // The string is not copied: name points at path and oa points at name, so both have to
        // stay alive until ZwOpenKey returns.
        RtlInitUnicodeString(&name, path);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE h = nullptr;
        EXPECT_EQ(ZwOpenKey(&h, access, &oa), STATUS_SUCCESS);
        return h;
    }

    // Queries one value into a freshly filled buffer of length + 1 bytes while telling the call
    // about length only. With every byte preset to 0xCC, the caller can check where writing
    // stopped. The extra byte also keeps data() a real pointer when length is 0.
    static NTSTATUS query(HANDLE key, const char16_t* value, KEY_VALUE_INFORMATION_CLASS cls, ULONG length,
                          std::vector<UCHAR>* buffer, ULONG* result)
    {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, value);
        buffer->assign(length + 1, 0xCC); // one guard byte past what the call may write
        return ZwQueryValueKey(key, &name, cls, buffer->data(), length, result);
    }
};

TEST_F(RegistryTest, FixtureLoadsKeysAndTypedValues)
{
    run([&] {
        ASSERT_TRUE(ntsim::registry::load_fixture(kFixture));
        // Spelled in another case than the fixture, as is "timeout" below, so these lookups pass
        // only if key and value names ignore case.
        const char* params = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\DEMO\\Parameters";
        EXPECT_EQ(ntsim::registry::read_dword(params, "timeout"), 0x1Fu);
        EXPECT_EQ(ntsim::registry::read_string(params, "Name"), u"Reader");
        EXPECT_EQ(ntsim::registry::read_string(params, ""), u"default");
        auto ids = ntsim::registry::read_value(params, "Ids");
        ASSERT_TRUE(ids);
        EXPECT_EQ(ids->type, static_cast<ULONG>(REG_MULTI_SZ));
        std::u16string text(reinterpret_cast<const char16_t*>(ids->data.data()), ids->data.size() / 2);
        // The backslash keeps the first comma inside a string, so the fixture line gives two
        // strings, "a,b" and "c". With their terminators and the closing NUL that is 4 + 2 + 1 = 7
        // characters. The explicit 7 is needed because the constructor would otherwise stop at the
        // first NUL.
        EXPECT_EQ(text, std::u16string(u"a,b\0c\0\0", 7));
        EXPECT_EQ(ntsim::registry::read_value(params, "Blob")->data, (std::vector<UCHAR>{1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(ntsim::registry::read_value(std::string(params) + "\\Sub", "Big")->data.size(), 8u);

        std::string error;
        EXPECT_FALSE(ntsim::registry::load_fixture("[\\Registry\\Machine\\X]\n\"V\"=dword:zz\n", &error));
        EXPECT_NE(error.find("line 2"), std::string::npos);
    });
}

// ZwQueryValueKey on "Name" (REG_SZ u"Reader": 14 bytes of data, 8 of name) with
// every class and the lengths around its fixed part and its full size.
struct SizeCase {
    KEY_VALUE_INFORMATION_CLASS cls;
    ULONG length;
    // Below the fixed part the call fails with STATUS_BUFFER_TOO_SMALL, from there to one byte
    // short of the full size it gives STATUS_BUFFER_OVERFLOW with partial output, and from the
    // full size on it succeeds.
    NTSTATUS status;
    ULONG written; // bytes the call may write
};

// TitleIndex, Type and DataLength take 12 bytes. "Reader" is 6 characters plus a NUL, so 7 * 2 =
// 14 bytes of data and 26 in all.
constexpr ULONG kPartialFull = 12 + 14;
// TitleIndex, Type and NameLength take 12 bytes; "Name" adds 4 * 2 = 8, because the name is stored
// without a terminator.
constexpr ULONG kBasicFull = 12 + 8;
// Five ULONGs make the fixed 20 bytes. Data starts on a ULONG boundary, and since 28 already is
// one, no padding enters the sum of 42. A value name of another length could need padding here.
constexpr ULONG kFullFull = 20 + 8 + 14; // name ends at 28, a ULONG boundary

class RegistrySizeTest : public RegistryTest, public ::testing::WithParamInterface<SizeCase> {};

// Runs one row. Status, reported size and untouched tail are checked for every row; the record's
// contents only when the call succeeds, since a shorter buffer holds just part of them.
TEST_P(RegistrySizeTest, FixedPartAndFullSizeDecideTheStatus)
{
    const SizeCase c = GetParam();
    run([&] {
        ASSERT_TRUE(ntsim::registry::load_fixture(kFixture));
        HANDLE key = open(kParams);
        std::vector<UCHAR> buffer;
        ULONG result = 0;
        EXPECT_EQ(query(key, u"Name", c.cls, c.length, &buffer, &result), c.status);
        ULONG full = c.cls == KeyValuePartialInformation ? kPartialFull
                     : c.cls == KeyValueBasicInformation ? kBasicFull
                                                         : kFullFull;
        // The full size is reported whatever the status, even at length 0, so a caller can size a
        // second call from a failed first one.
        EXPECT_EQ(result, full);
        // Checks from the first forbidden byte through the guard byte. For the partial class at
        // length 25 that leaves buffer[25], the guard itself. Bytes below c.written are not looked
        // at, so the row sets an upper bound on the writing. ASSERT stops at the first bad byte
        // instead of reporting each one.
        for (ULONG i = c.written; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], 0xCC) << "byte " << i << " written";
        if (c.status == STATUS_SUCCESS && c.cls == KeyValuePartialInformation) {
            auto info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
            EXPECT_EQ(info->Type, static_cast<ULONG>(REG_SZ));
            EXPECT_EQ(info->DataLength, 14u);
            // Comparing 14 bytes takes in the terminator, so the stored REG_SZ data has to include
            // its NUL.
            EXPECT_EQ(std::memcmp(info->Data, u"Reader", 14), 0);
        }
        if (c.status == STATUS_SUCCESS && c.cls == KeyValueFullInformation) {
            auto info = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer.data());
            EXPECT_EQ(info->DataOffset, 28u);
            // DataOffset counts from the start of the record, so it is added to the buffer's
            // address and not to the end of the name.
            EXPECT_EQ(std::memcmp(buffer.data() + info->DataOffset, u"Reader", 14), 0);
        }
        ZwClose(key);
    });
}

// The rows sit on both sides of each threshold. For the partial class, 11 is one byte short of the
// fixed part and nothing may be written, 12 has room for the fixed part alone, 25 lacks the last
// data byte, and 26 holds everything.
INSTANTIATE_TEST_SUITE_P(
    Rules, RegistrySizeTest,
    ::testing::Values(SizeCase{KeyValuePartialInformation, 0, STATUS_BUFFER_TOO_SMALL, 0},
                      SizeCase{KeyValuePartialInformation, 11, STATUS_BUFFER_TOO_SMALL, 0},
                      SizeCase{KeyValuePartialInformation, 12, STATUS_BUFFER_OVERFLOW, 12},
                      SizeCase{KeyValuePartialInformation, kPartialFull - 1, STATUS_BUFFER_OVERFLOW, kPartialFull - 1},
                      SizeCase{KeyValuePartialInformation, kPartialFull, STATUS_SUCCESS, kPartialFull},
                      SizeCase{KeyValueBasicInformation, 11, STATUS_BUFFER_TOO_SMALL, 0},
                      SizeCase{KeyValueBasicInformation, 12, STATUS_BUFFER_OVERFLOW, 12},
                      SizeCase{KeyValueBasicInformation, kBasicFull, STATUS_SUCCESS, kBasicFull},
                      SizeCase{KeyValueFullInformation, 19, STATUS_BUFFER_TOO_SMALL, 0},
                      SizeCase{KeyValueFullInformation, 20, STATUS_BUFFER_OVERFLOW, 20},
                      SizeCase{KeyValueFullInformation, kFullFull, STATUS_SUCCESS, kFullFull}));

// Takes a key through its whole life in one sequence, where each step needs the one before: the
// parent exists before the child, the value is set before it is enumerated, and the child is
// deleted while its handle is still open.
TEST_F(RegistryTest, KeysAreCreatedSetEnumeratedAndDeletedThroughHandles)
{
    run([&] {
        HANDLE parent = nullptr, child = nullptr;
        UNICODE_STRING name;
        OBJECT_ATTRIBUTES oa;
        ULONG disposition = 0;
        // ZwCreateKey creates one level only.
        RtlInitUnicodeString(&name, u"\\Registry\\Machine\\Software\\Missing\\Leaf");
        InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
        EXPECT_EQ(ZwCreateKey(&child, KEY_ALL_ACCESS, &oa, 0, nullptr, 0, &disposition), STATUS_OBJECT_NAME_NOT_FOUND);

        RtlInitUnicodeString(&name, u"\\Registry\\Machine\\Software");
        InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
        ASSERT_EQ(ZwCreateKey(&parent, KEY_ALL_ACCESS, &oa, 0, nullptr, 0, &disposition), STATUS_SUCCESS);
        // REG_CREATED_NEW_KEY, not REG_OPENED_EXISTING_KEY: without a fixture the registry has no
        // Software key yet.
        EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
        RtlInitUnicodeString(&name, u"Vendor");
        InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE, parent, nullptr); // relative to the parent
        ASSERT_EQ(ZwCreateKey(&child, KEY_ALL_ACCESS, &oa, 0, nullptr, 0, &disposition), STATUS_SUCCESS);

        ULONG value = 5;
        RtlInitUnicodeString(&name, u"Count");
        EXPECT_EQ(ZwSetValueKey(child, &name, 0, REG_DWORD, &value, sizeof value), STATUS_SUCCESS);
        // Reading by absolute path also shows that the create relative to the parent handle put
        // the key under Software.
        EXPECT_EQ(ntsim::registry::read_dword("\\Registry\\Machine\\Software\\Vendor", "Count"), 5u);

        UCHAR buffer[64];
        ULONG result;
        // Vendor is the only subkey, so index 0 finds it and index 1 is past the end.
        // STATUS_NO_MORE_ENTRIES is what ends an enumeration loop.
        EXPECT_EQ(ZwEnumerateKey(parent, 0, KeyBasicInformation, buffer, sizeof buffer, &result), STATUS_SUCCESS);
        auto basic = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer);
        // NameLength is in bytes and the name has no terminator, so the string is built from a
        // count: 12 / 2 = 6 characters.
        EXPECT_EQ(std::u16string(basic->Name, basic->NameLength / 2), u"Vendor");
        EXPECT_EQ(ZwEnumerateKey(parent, 1, KeyBasicInformation, buffer, sizeof buffer, &result),
                  STATUS_NO_MORE_ENTRIES);
        EXPECT_EQ(ZwEnumerateValueKey(child, 0, KeyValuePartialInformation, buffer, sizeof buffer, &result),
                  STATUS_SUCCESS);

        EXPECT_EQ(ZwDeleteKey(parent), STATUS_CANNOT_DELETE); // it has a subkey
        // name still holds "Count" from the set call above, and the query after the deletion uses
        // it too.
        EXPECT_EQ(ZwDeleteValueKey(child, &name), STATUS_SUCCESS);
        EXPECT_EQ(ZwDeleteKey(child), STATUS_SUCCESS);
        // Deletion leaves the handle open but the key behind it gone, so the query reports
        // STATUS_KEY_DELETED, and the handle still has to be closed.
        EXPECT_EQ(ZwQueryValueKey(child, &name, KeyValuePartialInformation, buffer, sizeof buffer, &result),
                  STATUS_KEY_DELETED);
        EXPECT_FALSE(ntsim::registry::key_exists("\\Registry\\Machine\\Software\\Vendor"));
        ZwClose(child);
        ZwClose(parent);
    });
}

TEST_F(RegistryTest, HandleRightsAreChecked)
{
    run([&] {
        ASSERT_TRUE(ntsim::registry::load_fixture(kFixture));
        // Rights are fixed when the handle is opened. This one may only query, so both setting a
        // value and deleting the key are refused.
        HANDLE key = open(kParams, KEY_QUERY_VALUE);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"Timeout");
        ULONG value = 1;
        EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof value), STATUS_ACCESS_DENIED);
        EXPECT_EQ(ZwDeleteKey(key), STATUS_ACCESS_DENIED);
        ZwClose(key);
    });
}

// Query routine that gathers strings into the vector passed as the Context argument of
// RtlQueryRegistryValues. A REG_MULTI_SZ arrives one string per call as REG_SZ, so "Ids" gives two
// calls. length is in bytes and counts the terminator: "a,b" comes as 8, and 8 / 2 - 1 = 3
// characters are kept. Other types are skipped, and STATUS_SUCCESS lets the query go on.
NTSTATUS NTAPI collect(PWSTR, ULONG type, PVOID data, ULONG length, PVOID context, PVOID)
{
    auto out = static_cast<std::vector<std::u16string>*>(context);
    if (type == REG_SZ)
        out->emplace_back(static_cast<const char16_t*>(data), length / 2 - 1);
    return STATUS_SUCCESS;
}

TEST_F(RegistryTest, QueryTableReadsDirectValuesDefaultsAndCallbacks)
{
    run([&] {
        ASSERT_TRUE(ntsim::registry::load_fixture(kFixture));
        ULONG timeout = 0, missing = 0, fallback = 7;
        WCHAR name_buffer[16];
        // The empty string offers 32 bytes of the local buffer. With a null Buffer the direct read
        // would allocate one that the caller has to free.
        UNICODE_STRING name{0, sizeof name_buffer, name_buffer};
        LONG big[3] = {-8, 0, 0}; // negative size: data only
        std::vector<std::u16string> ids;
        // An entry with neither routine nor name ends the table, so the array is one longer than
        // the five entries in use.
        RTL_QUERY_REGISTRY_TABLE table[6] = {};
        table[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Timeout"), &timeout, REG_NONE, nullptr, 0};
        // The fixture has no such value, so the default is stored: missing goes from 0 to 7.
        // Entries with REG_NONE as default type have no fallback.
        table[1] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Missing"), &missing, REG_DWORD, &fallback,
                    sizeof fallback};
        table[2] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Name"), &name, REG_NONE, nullptr, 0};
        // Without the direct flag the value goes to collect, which gets &ids from the call below
        // and ignores the entry's own null context.
        table[3] = {collect, 0, const_cast<PWSTR>(u"Ids"), nullptr, REG_NONE, nullptr, 0};
        table[4] = {nullptr, RTL_QUERY_REGISTRY_SUBKEY, const_cast<PWSTR>(u"Sub"), nullptr, REG_NONE, nullptr, 0};
        table[5] = {};
        EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"demo\\Parameters", table, &ids, nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(timeout, 0x1Fu);
        EXPECT_EQ(missing, 7u);
        EXPECT_EQ(std::u16string(name.Buffer, name.Length / 2), u"Reader");
        EXPECT_EQ(ids, (std::vector<std::u16string>{u"a,b", u"c"}));

        // A subkey entry redirects the entries after it, so "Big" is looked up in Sub. In the
        // first table the subkey entry came last and had nothing to redirect.
        RTL_QUERY_REGISTRY_TABLE sub[3] = {};
        sub[0] = {nullptr, RTL_QUERY_REGISTRY_SUBKEY, const_cast<PWSTR>(u"Sub"), nullptr, REG_NONE, nullptr, 0};
        sub[1] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Big"), big, REG_NONE, nullptr, 0};
        EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"demo\\Parameters", sub, nullptr, nullptr),
                  STATUS_SUCCESS);
        // The qword 0x0000000100000002 is stored little-endian: the low half, 2, replaces the size
        // in big[0] and the high half, 1, lands in big[1].
        EXPECT_EQ(big[0], 2);
        EXPECT_EQ(big[1], 1);
    });
}

// Entries that must fail, and how.
struct QueryFailure {
    // Becomes part of the gtest name, so it has to be unique and made of letters, digits or
    // underscores.
    const char* name;
    ULONG flags;
    // Also picks the target in the test: "Name" gets the UNICODE_STRING, other values the ULONG
    // pair.
    const char16_t* value;
    // With RTL_QUERY_REGISTRY_TYPECHECK the upper bits carry the type the value is expected to
    // have.
    ULONG default_type;
    NTSTATUS status;
};

class RegistryQueryFailureTest : public RegistryTest, public ::testing::WithParamInterface<QueryFailure> {};

TEST_P(RegistryQueryFailureTest, FailsWithoutOverrunningTheTarget)
{
    const QueryFailure c = GetParam();
    run([&] {
        ASSERT_TRUE(ntsim::registry::load_fixture(kFixture));
        // Four bytes of room against the 14 of "Reader". The x has to survive, so a string that
        // does not fit may not be copied in part.
        WCHAR small[2] = {u'x', u'y'};
        UNICODE_STRING text{0, sizeof small, small};
        // For binary data the first ULONG of the target is read as its size, so 0 offers no room
        // for the 6 bytes of "Blob". The second ULONG is a guard.
        ULONG dword[2] = {0, 0xCCCCCCCC};
        // One side is a std::u16string so that == compares the text; two plain pointers would
        // compare addresses.
        PVOID target = c.value == std::u16string(u"Name") ? static_cast<PVOID>(&text) : static_cast<PVOID>(dword);
        RTL_QUERY_REGISTRY_TABLE table[2] = {};
        table[0] = {nullptr, c.flags, const_cast<PWSTR>(c.value), target, c.default_type, nullptr, 0};
        EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"demo\\Parameters", table, nullptr, nullptr),
                  c.status);
        EXPECT_EQ(small[0], u'x');
        EXPECT_EQ(dword[1], 0xCCCCCCCCu);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Entries, RegistryQueryFailureTest,
    ::testing::Values(
        QueryFailure{"RequiredMissing", RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED, u"Missing", REG_NONE,
                     STATUS_OBJECT_NAME_NOT_FOUND},
        QueryFailure{"StringTooLong", RTL_QUERY_REGISTRY_DIRECT, u"Name", REG_NONE, STATUS_BUFFER_TOO_SMALL},
        QueryFailure{"BinaryIntoAZeroSizedTarget", RTL_QUERY_REGISTRY_DIRECT, u"Blob", REG_NONE,
                     STATUS_BUFFER_TOO_SMALL},
        QueryFailure{"TypeCheckMismatch", RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK, u"Name",
                     REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT, STATUS_OBJECT_TYPE_MISMATCH}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryTest, RtlHelpersCreateCheckAndWrite)
{
    run([&] {
        // The key is missing before the create and present after it, so the create is what made
        // it.
        EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"demo2\\Parameters")),
                  STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"demo2\\Parameters")),
                  STATUS_SUCCESS);
        EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"demo2\\Parameters")),
                  STATUS_SUCCESS);
        ULONG v = 3;
        EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"demo2\\Parameters", u"Mode", REG_DWORD, &v, sizeof v),
                  STATUS_SUCCESS);
        // The full path shows where RTL_REGISTRY_SERVICES anchors a relative path.
        EXPECT_EQ(ntsim::registry::read_dword(
                      "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\demo2\\Parameters", "Mode"),
                  3u);
        RTL_QUERY_REGISTRY_TABLE table[2] = {};
        // RTL_REGISTRY_OPTIONAL turns a missing key into success. The table is all zeros and so
        // holds no entries.
        EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES | RTL_REGISTRY_OPTIONAL, u"absent", table, nullptr,
                                         nullptr),
                  STATUS_SUCCESS);
    });
}

} // namespace
