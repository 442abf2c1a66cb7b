// Registry helpers: missing values, wrong types, length rules, over-long
// strings, key creation and deletion, and the Enum key path and instance ID
// taken from the interface link.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <ntsim/registry.h>
#include <orlune/frame/general.h>
#include <orlune/frame/guids.h>
#include <orlune/frame/registry.h>

#include "support/sim_test.h"

namespace {

using KernelTest = ntsim_test::SimTest;

// This path has to match the section header in FIXTURE, because the reads by path find their
// values under it.
const WCHAR KEY[] = NT_TEXT("\\Registry\\Machine\\System\\OrluneTest");
// FIXTURE has no section for this child, so a read through it fails at the key and not at the
// value.
const WCHAR MISSING_KEY[] = NT_TEXT("\\Registry\\Machine\\System\\OrluneTest\\Absent");

// Values of every shape the readers meet; the long ones are added by the tests.
constexpr char FIXTURE[] = R"(
[\Registry\Machine\System\OrluneTest]
"Four"=dword:12345678
"Two"=hex(4):55,55
"Bin"=hex:01,02,03,04
"Sz"=sz:7
"Name"=sz:PciE SD-Card
"Bare"=hex(1):61,00,62,00,63,00
"Odd"=hex(2):61,00,62,00,78
"B3"=hex:03,03,03
"Empty"=hex:
)";

// A null pointer turns into "<null>", so a failed read can share one result column with the
// successful ones. Any other pointer is read up to its terminating zero, so the text passed in
// must be terminated.
std::u16string text(PCWSTR s) { return s ? std::u16string(s) : std::u16string(u"<null>"); }

// The bytes carry no terminator. A caller that wants one stored appends u'\0' to the string first,
// as the "Over" value does.
std::vector<UCHAR> bytes_of(const std::u16string& s)
{
    std::vector<UCHAR> out(s.size() * 2);
    std::memcpy(out.data(), s.data(), out.size());
    return out;
}

// One fixture value of the given type number with these data bytes.
std::string hex_value(const char* name, ULONG type, const std::vector<UCHAR>& data)
{
    // snprintf cuts off what does not fit here: with a one-digit type, names of up to 53
    // characters leave room for the quotes, "=hex(", "):" and the final zero.
    char head[64];
    std::snprintf(head, sizeof head, "\"%s\"=hex(%x):", name, static_cast<unsigned>(type));
    std::string line = head;
    for (size_t i = 0; i < data.size(); ++i) {
        char byte[4];
        // A comma goes before each byte but the first, so {0x01, 0x02} gives "01,02". Four chars
        // are just enough for ",ff" and its zero.
        std::snprintf(byte, sizeof byte, i ? ",%02x" : "%02x", data[i]);
        line += byte;
    }
    // The newline lets several of these lines be joined with + and handed to load together.
    return line + "\n";
}

// FIXTURE ends inside the section for KEY, so the lines passed to load become further values of
// that key. Tests that need long values call load again after SetUp has loaded the plain fixture.
class RegistryTest : public KernelTest {
protected:
    void SetUp() override { load(""); }

    // Loads the fixture with the given value lines added to its key.
    static void load(const std::string& more) { ASSERT_TRUE(ntsim::registry::load_fixture(FIXTURE + more)); }
};

// The length decides here, not the type: "Two" is typed as a dword but has two bytes and fails,
// while "Bin" has four and passes.
TEST_F(RegistryTest, DwordReadKeepsTheDefaultOnEveryFailure)
{
    struct Case {
        const char* what;
        PCWSTR path;
        PCWSTR value;
        NTSTATUS status;
        ULONG result;
    };
    // The bytes 01,02,03,04 read as a little-endian number give 0x04030201. The string "7" is the
    // character 0x0037 and a two-byte terminator, four bytes in all, and so reads as 0x37.
    const Case cases[] = {
        {"dword", KEY, NT_TEXT("Four"), STATUS_SUCCESS, 0x12345678},
        {"missing value", KEY, NT_TEXT("Nothing"), STATUS_OBJECT_NAME_NOT_FOUND, 0xDEFA},
        {"missing key", MISSING_KEY, NT_TEXT("Four"), STATUS_OBJECT_NAME_NOT_FOUND, 0xDEFA},
        {"short dword", KEY, NT_TEXT("Two"), STATUS_OBJECT_TYPE_MISMATCH, 0xDEFA},
        // Four bytes or more of any type: the first four, as they stand.
        {"binary", KEY, NT_TEXT("Bin"), STATUS_SUCCESS, 0x04030201},
        {"string", KEY, NT_TEXT("Sz"), STATUS_SUCCESS, u'7'},
        {"short binary", KEY, NT_TEXT("B3"), STATUS_OBJECT_TYPE_MISMATCH, 0xDEFA},
        {"no key at all", nullptr, NT_TEXT("Four"), STATUS_UNSUCCESSFUL, 0xDEFA},
    };
    run([&] {
        for (const Case& c : cases) {
            // The preset value is neither zero nor a stored one, so a failing read that cleared or
            // overwrote the caller's default would show up.
            ULONG value = 0xDEFA;
            EXPECT_EQ(RegGetKeyValueDword(nullptr, c.path, c.value, &value), c.status) << c.what;
            EXPECT_EQ(value, c.result) << c.what;
        }
    });
}

TEST_F(RegistryTest, StringReadGivesATerminatedCopyWithinTheQueryBuffer)
{
    // 516 / 2 gives 258 characters that fill the query buffer completely. The returned string must
    // still end in a zero, so the copy needs room beyond the data that was read.
    const std::u16string limit(REG_QUERY_DATA_MAX / 2, u'L'); // exactly 516 data bytes, no terminator
    const std::u16string over(REG_QUERY_DATA_MAX / 2, u'O');  // 518 with its terminator
    load(hex_value("Limit", REG_SZ, bytes_of(limit)) + hex_value("Over", REG_SZ, bytes_of(over + u'\0')));
    struct Case {
        const char* what;
        PCWSTR value;
        NTSTATUS status;
        std::u16string result;
    };
    const Case cases[] = {
        {"terminated", NT_TEXT("Name"), STATUS_SUCCESS, u"PciE SD-Card"},
        {"unterminated", NT_TEXT("Bare"), STATUS_SUCCESS, u"abc"},
        {"odd length", NT_TEXT("Odd"), STATUS_SUCCESS, u"abx"}, // the odd byte pads to a character
        {"516 data bytes", NT_TEXT("Limit"), STATUS_SUCCESS, limit},
        {"518 data bytes", NT_TEXT("Over"), STATUS_BUFFER_OVERFLOW, u"<null>"},
        {"dword", NT_TEXT("Four"), STATUS_OBJECT_TYPE_MISMATCH, u"<null>"},
        {"missing", NT_TEXT("Nothing"), STATUS_OBJECT_NAME_NOT_FOUND, u"<null>"},
    };
    run([&] {
        for (const Case& c : cases) {
            // The pointer starts as a non-null dummy, so the failing cases pass only if the call
            // itself sets it to null.
            PWCHAR result = reinterpret_cast<PWCHAR>(1);
            EXPECT_EQ(RegGetKeyValueWString(nullptr, KEY, c.value, &result), c.status) << c.what;
            EXPECT_EQ(text(result), c.result) << c.what;
            // A returned string belongs to the caller, who frees it with the registry tag.
            if (result)
                ExFreePoolWithTag(result, POOL_TAG_REGISTRY);
        }
        // With neither a handle nor a path there is no key to open. That gives
        // STATUS_UNSUCCESSFUL, which differs from the not-found status of a missing value.
        PWCHAR result = nullptr;
        EXPECT_EQ(RegGetKeyValueWString(nullptr, nullptr, NT_TEXT("Name"), &result), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(result, nullptr);
    });
}

// A required length of 0 accepts any size. Otherwise a value that is too short is refused as a
// whole, and no partial data comes back.
TEST_F(RegistryTest, BlockReadChecksTheRequiredLength)
{
    std::vector<UCHAR> b35(35, 0x35), b36(36, 0x36), b3(3, 0x03), b1000(1000);
    // Multiplying by 7 and keeping the low byte repeats only after 256 bytes, so a copy that is
    // shifted by a few bytes does not compare equal.
    for (size_t i = 0; i < b1000.size(); ++i)
        b1000[i] = static_cast<UCHAR>(i * 7);
    load(hex_value("B35", REG_BINARY, b35) + hex_value("B36", REG_BINARY, b36) +
         hex_value("B1000", REG_BINARY, b1000));
    struct Case {
        const char* what;
        PCWSTR value;
        ULONG required;
        NTSTATUS status;
        const std::vector<UCHAR>* data; // null: no buffer, length 0
    };
    // The empty value succeeds without a buffer, so callers must look at the pointer or the length
    // and not at the status alone.
    const Case cases[] = {
        {"36 wanted, 35 stored", NT_TEXT("B35"), 36, STATUS_UNSUCCESSFUL, nullptr},
        {"36 wanted, 36 stored", NT_TEXT("B36"), 36, STATUS_SUCCESS, &b36},
        {"any length, small", NT_TEXT("B3"), 0, STATUS_SUCCESS, &b3},
        {"any length, second query", NT_TEXT("B1000"), 0, STATUS_SUCCESS, &b1000},
        {"1000 wanted, 3 stored", NT_TEXT("B3"), 1000, STATUS_UNSUCCESSFUL, nullptr},
        {"empty value", NT_TEXT("Empty"), 0, STATUS_SUCCESS, nullptr},
        {"missing", NT_TEXT("Nothing"), 0, STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
    };
    run([&] {
        for (const Case& c : cases) {
            // The length goes in as the requirement and comes back as the size of the data, or as
            // 0 when there is no buffer. It is therefore set anew for each case.
            ULONG length = c.required;
            PVOID result = reinterpret_cast<PVOID>(1);
            EXPECT_EQ(RegGetKeyValueBlock(nullptr, KEY, c.value, &length, &result), c.status) << c.what;
            if (c.data) {
                ASSERT_NE(result, nullptr) << c.what;
                // The sizes must agree before memcmp runs, since it reads that many bytes from
                // both sides.
                ASSERT_EQ(length, c.data->size()) << c.what;
                EXPECT_EQ(std::memcmp(result, c.data->data(), length), 0) << c.what;
                ExFreePoolWithTag(result, POOL_TAG_REGISTRY);
            } else {
                EXPECT_EQ(result, nullptr) << c.what;
                EXPECT_EQ(length, 0u) << c.what;
            }
        }
    });
}

// The value has 1000 bytes so that the read needs two allocations, and each is made to fail in
// turn.
TEST_F(RegistryTest, BlockReadFailsCleanlyWhenPoolRunsOut)
{
    load(hex_value("B1000", REG_BINARY, std::vector<UCHAR>(1000, 0xAA)));
    run([&] {
        for (unsigned nth : {1u, 2u}) { // the query buffer, then the copy
            kernel.pool().fail_nth(POOL_TAG_REGISTRY, nth);
            ULONG length = 0;
            PVOID result = nullptr;
            EXPECT_EQ(RegGetKeyValueBlock(nullptr, KEY, NT_TEXT("B1000"), &length, &result), STATUS_UNSUCCESSFUL);
            EXPECT_EQ(result, nullptr);
            EXPECT_EQ(length, 0u);
            kernel.pool().stop_failing();
            // When the second allocation fails, the query buffer already exists. A count of zero
            // proves that the error path gave it back.
            EXPECT_EQ(kernel.pool().stats(POOL_TAG_REGISTRY).blocks, 0u) << "failure " << nth;
        }
    });
}

// The child key is not in the fixture, so the test creates it itself, first with RegCreateKey and
// later through a write.
TEST_F(RegistryTest, KeysAreCreatedWrittenAndDeletedByPathOrHandle)
{
    const WCHAR child[] = NT_TEXT("\\Registry\\Machine\\System\\OrluneTest\\Icons");
    run([&] {
        EXPECT_EQ(RegCreateKey(child), STATUS_SUCCESS);
        const ULONG value = 0x2A;
        EXPECT_EQ(RegSetKeyValue(nullptr, child, NT_TEXT("Answer"), REG_DWORD, &value, 4), STATUS_SUCCESS);
        ULONG read = 0;
        EXPECT_EQ(RegGetKeyValueDword(nullptr, child, NT_TEXT("Answer"), &read), STATUS_SUCCESS);
        EXPECT_EQ(read, 0x2Au);
        EXPECT_EQ(RegDelKey(nullptr, child), STATUS_SUCCESS);
        // The value was readable just before, so the not-found status shows that the delete took
        // effect.
        EXPECT_EQ(RegGetKeyValueDword(nullptr, child, NT_TEXT("Answer"), &read), STATUS_OBJECT_NAME_NOT_FOUND);

        // Writing by path creates the key; deleting through a handle leaves the handle to its owner.
        EXPECT_EQ(RegSetKeyValue(nullptr, child, nullptr, REG_DWORD, &value, 4), STATUS_SUCCESS);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, child);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE key = nullptr;
        ASSERT_EQ(ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes), STATUS_SUCCESS);
        // A null path means the handle itself is the key, and a null name selects the unnamed
        // value written above.
        EXPECT_EQ(RegGetKeyValueDword(key, nullptr, nullptr, &read), STATUS_SUCCESS);
        EXPECT_EQ(RegDelKey(key, nullptr), STATUS_SUCCESS);
        // The close succeeds only if RegDelKey left the caller's handle open.
        EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);

        EXPECT_EQ(RegDelKey(nullptr, nullptr), STATUS_UNSUCCESSFUL);
        // Deleting by path now finds nothing, which confirms that the delete through the handle
        // removed the key.
        EXPECT_EQ(RegDelKey(nullptr, child), STATUS_OBJECT_NAME_NOT_FOUND);
    });
}

// The extension is used without a device or a running driver: the tests fill in its interface link
// and call the parser on it directly.
class HwDevRegTest : public KernelTest {
protected:
    std::unique_ptr<fdo_pdx> pdx = std::make_unique<fdo_pdx>();
    // ifSymLinkName points into this string, so it must stay alive and unchanged while the parser
    // runs.
    std::u16string link_storage;

    void set_link(const std::u16string& link)
    {
        // The copy comes before data() is taken, because assigning may move the string's buffer.
        link_storage = link;
        pdx->ifSymLinkName.Buffer = link_storage.data();
        // UNICODE_STRING lengths count bytes, hence the doubling. The terminator is left out.
        pdx->ifSymLinkName.Length = static_cast<USHORT>(link_storage.size() * 2);
        pdx->ifSymLinkName.MaximumLength = pdx->ifSymLinkName.Length;
    }
};

const std::u16string GUID_TEXT = ORLUNE_INTERFACE_GUID_TEXT;
const std::u16string ENUM = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";

TEST_F(HwDevRegTest, EnumKeyPathAndInstanceIdComeFromTheLink)
{
    std::u16string upper_guid = GUID_TEXT;
    for (auto& c : upper_guid)
        c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
    const std::u16string instance = u"pci\\ven_1ab3&dev_0a10&subsys_00000000&rev_01\\4&1a2b3c4d&0&00e0";
    const std::u16string base = u"\\??\\PCI#VEN_1AB3&DEV_0A10&SUBSYS_00000000&REV_01#4&1A2B3C4D&0&00E0#";
    run([&] {
        // The GUID must be found in either case, and a reference string after it must not end up
        // in the path.
        for (const std::u16string& link : {base + GUID_TEXT, base + upper_guid, base + GUID_TEXT + u"\\ref"}) {
            set_link(link);
            // A failed parse leaves the path buffer null, so the test has to stop here before
            // reading it.
            ASSERT_EQ(RegGetHwDevReg(pdx.get()), STATUS_SUCCESS);
            std::u16string path(pdx->HwKeyPath.Buffer, pdx->HwKeyPath.Length / 2);
            EXPECT_EQ(path, ENUM + instance);
            EXPECT_EQ(pdx->HwKeyPath.Buffer[pdx->HwKeyPath.Length / 2], 0);
            EXPECT_EQ(text(pdx->InstanceId.Buffer), u"4&1a2b3c4d&0&00e0");
            // The ID has 17 characters, so its length is (17 + 1) * 2 = 36 bytes. The key path's
            // length, in contrast, leaves its terminator out.
            EXPECT_EQ(pdx->InstanceId.Length, (std::u16string(u"4&1a2b3c4d&0&00e0").size() + 1) * 2)
                << "the instance ID counts its terminating zero";
            EXPECT_EQ(pdx->ErrRing.total, 0u);
            // Each successful parse is paired with a release before the next link is parsed into
            // the same extension.
            RegFreeHwDevReg(pdx.get());
        }
    });
}

TEST_F(HwDevRegTest, LinksThatCannotBeParsedFailWithNothingLeft)
{
    // This prefix is 40 characters long. With 500 fillers and a '#', the GUID in the last case
    // starts at character 541, which is byte 1082 and past the limit of 1022.
    const std::u16string good = u"\\??\\PCI#VEN_1AB3&DEV_0A10#4&1A2B&0&00E0#";
    const struct {
        const char* what;
        std::u16string link;
    } cases[] = {
        {"no interface GUID", u"\\??\\PCI#VEN_1AB3&DEV_0A10#4&1A2B&0&00E0#{00000000-0000-0000-0000-000000000000}"},
        {"GUID not after a separator", u"\\??\\PCI#VEN_1AB3&DEV_0A10#4&1A2B&0&00E0" + GUID_TEXT},
        {"no link prefix", u"PCI#VEN_1AB3&DEV_0A10#4&1A2B&0&00E0#" + GUID_TEXT},
        {"no instance separator", u"\\??\\PCI#VEN_1AB3&DEV_0A10#" + GUID_TEXT},
        {"empty", u""},
        {"GUID beyond 1022 bytes", good + std::u16string(500, u'x') + u"#" + GUID_TEXT},
    };
    run([&] {
        for (const auto& c : cases) {
            set_link(c.link);
            EXPECT_EQ(RegGetHwDevReg(pdx.get()), STATUS_UNSUCCESSFUL) << c.what;
            EXPECT_EQ(pdx->HwKeyPath.Buffer, nullptr) << c.what;
            EXPECT_EQ(pdx->InstanceId.Buffer, nullptr) << c.what;
            EXPECT_EQ(pdx->ErrRing.total, 1u) << c.what;
            // Each failure must log exactly one error. Without the reset the second case would
            // count two.
            pdx->ErrRing.total = 0;
        }
    });
}

// The later the failure, the more has to be undone: at the third one the link copy and the
// instance ID have already been allocated, yet both fields must end up null.
TEST_F(HwDevRegTest, AllocationFailuresLeaveNothingBehind)
{
    set_link(u"\\??\\PCI#VEN_1AB3&DEV_0A10#4&1A2B&0&00E0#" + GUID_TEXT);
    run([&] {
        for (unsigned nth : {1u, 2u, 3u}) { // the link copy, the instance ID, the key path
            kernel.pool().fail_nth(POOL_TAG_REGISTRY, nth);
            EXPECT_EQ(RegGetHwDevReg(pdx.get()), STATUS_UNSUCCESSFUL) << nth;
            kernel.pool().stop_failing();
            EXPECT_EQ(pdx->HwKeyPath.Buffer, nullptr);
            EXPECT_EQ(pdx->InstanceId.Buffer, nullptr);
        }
    });
}

} // namespace
