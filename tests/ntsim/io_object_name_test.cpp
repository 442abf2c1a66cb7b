// Object names: ObQueryNameString on device objects and registry keys, and
// ZwQueryKey's KeyNameInformation, with their buffer-size rules.
#include <cstring>
#include <string>
#include <vector>

#include <ntsim/registry.h>

#include "io_test_driver.h"

namespace {

using io_test::complete;

// Checks the names read back from devices and registry keys, and what each query does when its
// buffer is too small. Device tests take their devices from the IoTest fixture, while key tests go
// through open_key(), which loads a registry fixture and opens the key by a path in different
// case. name_of() makes the size query and then the real one, so a test using it checks both
// calls. Buffers prefilled with 0xCC show whether a query wrote where it must not.
const char16_t kKeyPath[] = u"\\REGISTRY\\machine\\system\\currentcontrolset\\services\\demo\\parameters";
// The name expected back. From System down it has the case of the loaded fixture and not that of
// the path used to open the key, but REGISTRY and MACHINE are upper case although the fixture
// spells them Registry and Machine.
const char16_t kKeyName[] = u"\\REGISTRY\\MACHINE\\System\\CurrentControlSet\\Services\\Demo\\Parameters";

class IoObjectNameTest : public io_test::IoTest {
protected:
    // Opened in another case than the key's names were created in.
    static HANDLE open_key(ACCESS_MASK access)
    {
        EXPECT_TRUE(ntsim::registry::load_fixture(
            "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Demo\\Parameters]\n"));
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, kKeyPath);
        OBJECT_ATTRIBUTES oa;
        // OBJ_CASE_INSENSITIVE is what lets the lower-case path find the key. The caller owns the
        // handle returned and closes it with ZwClose.
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE key = nullptr;
        EXPECT_EQ(ZwOpenKey(&key, access, &oa), STATUS_SUCCESS);
        return key;
    }

    // ObQueryNameString the usual way: ask for the size, then the name.
    static std::u16string name_of(PVOID object)
    {
        ULONG needed = 0;
        EXPECT_EQ(ObQueryNameString(object, nullptr, 0, &needed), STATUS_INFO_LENGTH_MISMATCH);
        // Whole ULONG_PTR words keep the structure aligned, and the extra one covers the remainder
        // of the division. With 8-byte words, \Device\CardReader0 needs 16 + 20 * 2 = 56 bytes,
        // and 56 / 8 + 1 gives 8 words, or 64 bytes.
        std::vector<ULONG_PTR> buffer(needed / sizeof(ULONG_PTR) + 1);
        auto info = reinterpret_cast<POBJECT_NAME_INFORMATION>(buffer.data());
        ULONG got = 0;
        // Passes the size asked for and not the rounded-up size of the vector, so the reported
        // size is shown to be exactly enough.
        EXPECT_EQ(ObQueryNameString(object, info, needed, &got), STATUS_SUCCESS);
        EXPECT_EQ(got, needed);
        // An object without a name has a null Buffer, which must not reach the terminator check.
        if (!info->Name.Buffer)
            return {};
        EXPECT_EQ(info->Name.Buffer[info->Name.Length / sizeof(WCHAR)], 0); // NUL-terminated
        return std::u16string(info->Name.Buffer, info->Name.Length / sizeof(WCHAR));
    }
};

TEST_F(IoObjectNameTest, DevicesAreNamedAsCreatedAndUnnamedOnesHaveAnEmptyName)
{
    run([&] {
        PDRIVER_OBJECT driver = load();
        auto ok = [](PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS); };
        PDEVICE_OBJECT named = add_device(driver, ok, nullptr, u"\\Device\\CardReader0");
        PDEVICE_OBJECT unnamed = add_device(driver, ok);
        EXPECT_EQ(name_of(named), u"\\Device\\CardReader0");
        ULONG needed = 0;
        OBJECT_NAME_INFORMATION info;
        // With no name there is no string or terminator to store, so the bare structure is enough
        // and the query succeeds at once.
        EXPECT_EQ(ObQueryNameString(unnamed, &info, sizeof info, &needed), STATUS_SUCCESS);
        EXPECT_EQ(needed, sizeof info);
        EXPECT_EQ(info.Name.Length, 0);
        EXPECT_EQ(info.Name.Buffer, nullptr);
        unload(driver);
    });
}

TEST_F(IoObjectNameTest, AKeyHandleGivesTheKeysFullPath)
{
    run([&] {
        HANDLE key = open_key(KEY_READ);
        PVOID object = nullptr;
        // The object type may be null because the access mode is KernelMode. The reference taken
        // here is separate from the handle, so both are released below.
        ASSERT_EQ(ObReferenceObjectByHandle(key, KEY_READ, nullptr, KernelMode, &object, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(name_of(object), kKeyName);
        ObDereferenceObject(object);
        ZwClose(key);
    });
}

TEST_F(IoObjectNameTest, ShortBuffersGetTheSizeAndNothingWritten)
{
    run([&] {
        PDRIVER_OBJECT driver = load();
        PDEVICE_OBJECT device =
            add_device(driver, [](PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS); }, nullptr,
                       u"\\Device\\X1");
        // sizeof of the literal counts its terminator: 11 characters of 2 bytes are 22, and with a
        // 16-byte structure the full size is 38. The lengths tried are then 0, 16 and 37, the last
        // one short by a single byte.
        const ULONG full = sizeof(OBJECT_NAME_INFORMATION) + sizeof(u"\\Device\\X1");
        for (ULONG length : {0u, static_cast<ULONG>(sizeof(OBJECT_NAME_INFORMATION)), full - 1}) {
            // The vector has the full size whatever length is passed, so a write beyond the stated
            // length still lands in memory the test owns and shows up in the comparison.
            std::vector<UCHAR> buffer(full, 0xCC);
            ULONG needed = 0;
            EXPECT_EQ(ObQueryNameString(device, reinterpret_cast<POBJECT_NAME_INFORMATION>(buffer.data()), length,
                                        &needed),
                      STATUS_INFO_LENGTH_MISMATCH)
                << length;
            EXPECT_EQ(needed, full);
            EXPECT_EQ(buffer, std::vector<UCHAR>(full, 0xCC));
        }
        unload(driver);
    });
}

TEST_F(IoObjectNameTest, AddressThatIsNoObjectIsReported)
{
    expect_verifier("is not a kernel object");
    run([&] {
        int not_an_object = 0;
        ULONG needed = 0;
        EXPECT_EQ(ObQueryNameString(&not_an_object, nullptr, 0, &needed), STATUS_INVALID_PARAMETER);
    });
}

// ZwQueryKey(KeyNameInformation): a 4-byte fixed part, then the path; any handle may ask.
struct KeyNameCase {
    // ~0u stands for the full size, which the test works out from the path.
    ULONG length;
    NTSTATUS status;
    // ~size_t(0) stands for the whole path. The value is not looked at when the status is
    // STATUS_BUFFER_TOO_SMALL.
    size_t chars; // of the path written
};

class IoKeyNameTest : public IoObjectNameTest, public ::testing::WithParamInterface<KeyNameCase> {};

TEST_P(IoKeyNameTest, FixedPartAndFullSizeDecideTheStatus)
{
    const KeyNameCase c = GetParam();
    run([&] {
        HANDLE key = open_key(KEY_SET_VALUE); // no KEY_QUERY_VALUE
        const std::u16string path = kKeyName;
        const ULONG full = 4 + static_cast<ULONG>(path.size() * sizeof(WCHAR));
        // The 8 spare bytes keep buffer[length] inside the vector when length is the full size.
        std::vector<UCHAR> buffer(full + 8, 0xCC);
        ULONG result = 0;
        ULONG length = c.length == ~0u ? full : c.length;
        EXPECT_EQ(ZwQueryKey(key, KeyNameInformation, buffer.data(), length, &result), c.status);
        EXPECT_EQ(result, full);
        auto info = reinterpret_cast<PKEY_NAME_INFORMATION>(buffer.data());
        if (c.status != STATUS_BUFFER_TOO_SMALL) {
            // NameLength gives the whole path in bytes even when only part of it fitted, so a
            // caller can tell how much is missing.
            EXPECT_EQ(info->NameLength, path.size() * sizeof(WCHAR));
            const size_t chars = c.chars == ~size_t(0) ? path.size() : c.chars;
            EXPECT_EQ(std::memcmp(info->Name, path.data(), chars * sizeof(WCHAR)), 0);
        }
        EXPECT_EQ(buffer[length], 0xCC); // nothing past the buffer
        // Other classes still need KEY_QUERY_VALUE.
        EXPECT_EQ(ZwQueryKey(key, KeyBasicInformation, buffer.data(), full, &result), STATUS_ACCESS_DENIED);
        ZwClose(key);
    });
}

// Lengths 3 and 4 sit on either side of the fixed part, where the status changes from too small to
// overflow. Length 10 leaves 10 - 4 = 6 bytes, which is 3 characters of the path.
INSTANTIATE_TEST_SUITE_P(Lengths, IoKeyNameTest,
                         ::testing::Values(KeyNameCase{0, STATUS_BUFFER_TOO_SMALL, 0},
                                           KeyNameCase{3, STATUS_BUFFER_TOO_SMALL, 0},
                                           KeyNameCase{4, STATUS_BUFFER_OVERFLOW, 0},
                                           KeyNameCase{10, STATUS_BUFFER_OVERFLOW, 3},
                                           KeyNameCase{~0u, STATUS_SUCCESS, ~size_t(0)}));

} // namespace
