// The registry primitives on the simulated registry: values read only with the type and
// length asked for, text bounded by the caller's buffer, keys created and deleted, a key's
// full name and a device's instance key; and whether a system file exists.
#include <string>

#include <gtest/gtest.h>
#include <ntsim/file_namespace.h>
#include <ntsim/io_host.h>
#include <ntsim/registry.h>
#include <support/sim_test.h>

#include "tavrel/config/registry.h"

namespace {

const char kFixture[] = R"(
[\Registry\Machine\Software\Tavtest]
"Number"=dword:0000002a
"Text"=sz:SD Card
"Expand"=expand_sz:%SystemRoot%\x.dll
"Blob"=hex:01,02,03,04
"LongBlob"=hex:01,02,03,04,05,06,07,08
"Quad"=qword:0000000000000007
"Several"=multi_sz:a,b
@=sz:default text
[\Registry\Machine\Software\Tavtest\Child]
)";

#define TEST_KEY u"\\REGISTRY\\Machine\\Software\\Tavtest"

class ConfigRegistry : public ntsim_test::SimTest {
protected:
    void SetUp() override { ASSERT_TRUE(ntsim::registry::load_fixture(kFixture)); }
};

TEST_F(ConfigRegistry, DwordIsReadOnlyAsFourByteRegDword)
{
    struct Case {
        const char16_t* path;
        const char16_t* name;
        ULONG expected;
        BOOLEAN result;
    };
    const Case cases[] = {
        {TEST_KEY, u"Number", 0x2A, TRUE},
        {TEST_KEY, u"number", 0x2A, TRUE},                   // names compare case-insensitively
        {TEST_KEY, u"Missing", 0x55, TRUE},                  // no value: the preset stands
        {TEST_KEY u"\\NoSuchKey", u"Number", 0x55, TRUE},    // no key: the preset stands
        {TEST_KEY, u"Text", 0x55, FALSE},                    // text is not a number
        {TEST_KEY, u"Blob", 0x55, FALSE},                    // four bytes, but binary
        {TEST_KEY, u"LongBlob", 0x55, FALSE},                // longer than the destination
        {TEST_KEY, u"Quad", 0x55, FALSE},
        {u"Software\\Tavtest", u"Number", 0x55, FALSE},      // not an absolute path
    };
    run([&] {
        for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
            const Case& c = cases[i];
            ULONG value = 0x55;
            EXPECT_EQ(tav_get_reg_dword(c.path, c.name, &value), c.result) << "case " << i;
            EXPECT_EQ(value, c.expected) << "case " << i;
        }
    });
}

TEST_F(ConfigRegistry, OverlongPathIsRefused)
{
    std::u16string path = TEST_KEY;
    path.append(TAV_REG_PATH_MAX - path.size(), u'x'); // exactly TAV_REG_PATH_MAX characters
    std::u16string longest = path.substr(0, TAV_REG_PATH_MAX - 1);
    run([&] {
        ULONG value = 7;
        EXPECT_FALSE(tav_get_reg_dword(path.c_str(), u"Number", &value));
        EXPECT_EQ(value, 7u);
        EXPECT_FALSE(tav_set_reg_dword(path.c_str(), u"Number", 1));
        EXPECT_FALSE(tav_create_all_parent_keys(path.c_str()));
        // One character less is a usable path (the key does not exist: the preset stands).
        EXPECT_TRUE(tav_get_reg_dword(longest.c_str(), u"Number", &value));
    });
}

TEST_F(ConfigRegistry, SetDwordCreatesTheKeyButNotItsParent)
{
    run([&] {
        EXPECT_TRUE(tav_set_reg_dword(TEST_KEY u"\\New", u"Value", 0x1234));
        EXPECT_FALSE(tav_set_reg_dword(TEST_KEY u"\\Missing\\Leaf", u"Value", 1));
        EXPECT_TRUE(tav_set_reg_dword(TEST_KEY, u"Number", 0xFFFFFFFF)); // replaces
    });
    EXPECT_EQ(ntsim::registry::read_dword("\\Registry\\Machine\\Software\\Tavtest\\New", "Value"), 0x1234u);
    EXPECT_FALSE(ntsim::registry::key_exists("\\Registry\\Machine\\Software\\Tavtest\\Missing"));
    EXPECT_EQ(ntsim::registry::read_dword("\\Registry\\Machine\\Software\\Tavtest", "Number"), 0xFFFFFFFFu);
}

TEST_F(ConfigRegistry, StringsAreCopiedWithinTheCallersBuffer)
{
    run([&] {
        WCHAR buffer[16];
        EXPECT_TRUE(tav_get_reg_str(TEST_KEY, u"Text", buffer, 16));
        EXPECT_EQ(std::u16string(buffer), u"SD Card");
        EXPECT_TRUE(tav_get_reg_str(TEST_KEY, u"", buffer, 16)); // the key's default value
        EXPECT_EQ(std::u16string(buffer), u"default text");
        EXPECT_TRUE(tav_get_reg_str(TEST_KEY, u"Text", buffer, 8)); // seven characters and the NUL fit
        EXPECT_EQ(std::u16string(buffer), u"SD Card");

        // Refusals leave an empty text.
        for (const char16_t* name : {u"Missing", u"Number", u"Blob", u"Several"}) {
            buffer[0] = u'x';
            EXPECT_FALSE(tav_get_reg_str(TEST_KEY, name, buffer, 16));
            EXPECT_EQ(buffer[0], 0);
        }
        buffer[0] = u'x';
        EXPECT_FALSE(tav_get_reg_str(TEST_KEY, u"Text", buffer, 7)); // no room for the NUL
        EXPECT_EQ(buffer[0], 0);
        EXPECT_FALSE(tav_get_reg_str(TEST_KEY u"\\None", u"Text", buffer, 16));
    });
}

TEST_F(ConfigRegistry, LongStringIsReadAfterTheBlockRegrows)
{
    const std::u16string text(300, u'i'); // 602 bytes of data: more than the first 512-byte block
    run([&] {
        ASSERT_TRUE(tav_set_reg_str(TEST_KEY, u"Icon", text.c_str()));
        WCHAR buffer[400];
        EXPECT_TRUE(tav_get_reg_str(TEST_KEY, u"Icon", buffer, 400));
        EXPECT_EQ(std::u16string(buffer), text);
        EXPECT_EQ(kernel.pool().stats(NT_TAG("SG12")).allocations, 1u);
        EXPECT_FALSE(tav_get_reg_str(TEST_KEY, u"Icon", buffer, 300)); // 300 characters and no room for the NUL
    });
}

TEST_F(ConfigRegistry, StringReadFailsCleanlyWithoutPool)
{
    run([&] {
        WCHAR buffer[16];
        kernel.pool().fail_nth(NT_TAG("RG12"), 1);
        EXPECT_FALSE(tav_get_reg_str(TEST_KEY, u"Text", buffer, 16));
        kernel.pool().stop_failing();
    });
}

TEST_F(ConfigRegistry, SetStringCreatesMissingKeysAndStoresTheTerminator)
{
    run([&] {
        EXPECT_TRUE(tav_set_reg_str(TEST_KEY u"\\A\\B\\C", u"FriendlyName", u"SD Card"));
        EXPECT_TRUE(tav_set_reg_str(TEST_KEY, u"Empty", u""));
    });
    EXPECT_EQ(ntsim::registry::read_string("\\Registry\\Machine\\Software\\Tavtest\\A\\B\\C", "FriendlyName"),
              u"SD Card");
    auto empty = ntsim::registry::read_value("\\Registry\\Machine\\Software\\Tavtest", "Empty");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->type, static_cast<ULONG>(REG_SZ));
    EXPECT_EQ(empty->data.size(), 2u);
}

TEST_F(ConfigRegistry, KeysAreCreatedAlongThePathAndDeletedLeafFirst)
{
    run([&] {
        EXPECT_TRUE(tav_create_all_parent_keys(TEST_KEY u"\\Child")); // every key exists
        EXPECT_TRUE(tav_create_all_parent_keys(TEST_KEY u"\\X\\Y"));
        HANDLE key = nullptr;
        ASSERT_TRUE(tav_create_reg_key(&key, TEST_KEY u"\\P\\Q\\R")); // parents made on the second try
        ZwClose(key);

        EXPECT_FALSE(tav_delete_key(TEST_KEY u"\\Nothing"));
        EXPECT_FALSE(tav_delete_key(TEST_KEY u"\\X")); // still has a subkey
        EXPECT_TRUE(tav_delete_key(TEST_KEY u"\\X\\Y"));
        EXPECT_TRUE(tav_delete_key(TEST_KEY u"\\X"));
    });
    EXPECT_TRUE(ntsim::registry::key_exists("\\Registry\\Machine\\Software\\Tavtest\\P\\Q\\R"));
    EXPECT_FALSE(ntsim::registry::key_exists("\\Registry\\Machine\\Software\\Tavtest\\X"));
}

// The text of a full key name, which ends in a NUL the caller can rely on.
std::u16string name_text(POBJECT_NAME_INFORMATION name)
{
    const size_t chars = name->Name.Length / sizeof(WCHAR);
    EXPECT_EQ(name->Name.Buffer[chars], 0);
    return std::u16string(name->Name.Buffer, chars);
}

bool same_text(const std::u16string& a, const std::u16string& b)
{
    auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char16_t x, char16_t y) { return upper(x) == upper(y); });
}

TEST_F(ConfigRegistry, FullNameOfAnOpenKey)
{
    run([&] {
        HANDLE key = nullptr;
        ASSERT_TRUE(tav_create_reg_key(&key, TEST_KEY u"\\Child"));
        POBJECT_NAME_INFORMATION name = nullptr;
        ASSERT_TRUE(tav_get_reg_fullpath(key, &name));
        EXPECT_TRUE(same_text(name_text(name), TEST_KEY u"\\Child")) << std::string(name_text(name).begin(),
                                                                                    name_text(name).end());
        tav_free_reg_fullpath(name);

        kernel.pool().fail_nth(NT_TAG("HTPR"), 1);
        name = reinterpret_cast<POBJECT_NAME_INFORMATION>(1);
        EXPECT_FALSE(tav_get_reg_fullpath(key, &name));
        EXPECT_EQ(name, nullptr);
        kernel.pool().stop_failing();
        ZwClose(key);
    });
}

VOID NTAPI unload_nothing(PDRIVER_OBJECT) {}

NTSTATUS NTAPI entry_of_nothing(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->DriverUnload = unload_nothing;
    return STATUS_SUCCESS;
}

// A device's instance key is the one above its "Device Parameters" key; a device the
// Plug and Play manager does not know has none.
TEST_F(ConfigRegistry, DeviceInstanceKeyOpensAboveItsParameters)
{
    run([&] {
        PDRIVER_OBJECT driver = nullptr;
        ASSERT_EQ(ntsim::io::load_driver(entry_of_nothing, u"tavtest", &driver), STATUS_SUCCESS);
        PDEVICE_OBJECT device = nullptr;
        ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_MASS_STORAGE, 0, FALSE, &device), STATUS_SUCCESS);
        EXPECT_EQ(tav_get_dev_key_handle(device), nullptr);

        ntsim::io::set_device_instance(device, u"PCISTOR\\Disk&Ven_TAVRD\\0003");
        HANDLE key = tav_get_dev_key_handle(device);
        ASSERT_NE(key, nullptr);
        POBJECT_NAME_INFORMATION name = nullptr;
        ASSERT_TRUE(tav_get_reg_fullpath(key, &name));
        EXPECT_TRUE(same_text(name_text(name),
                              u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\PCISTOR\\Disk&Ven_TAVRD\\0003"))
            << std::string(name_text(name).begin(), name_text(name).end());
        tav_free_reg_fullpath(name);
        ZwClose(key);
        IoDeleteDevice(device);
        ntsim::io::unload_driver(driver);
    });
}

TEST_F(ConfigRegistry, FileExistsOnlyWhenItOpens)
{
    run([&] {
        ntsim::files::add_file(u"\\SystemRoot\\System32\\tavicon.dll");
        EXPECT_TRUE(tav_file_exist(u"\\SystemRoot\\System32\\tavicon.dll"));
        EXPECT_TRUE(tav_file_exist(u"\\??\\C:\\WINDOWS\\system32\\TAVICON.DLL"));
        EXPECT_FALSE(tav_file_exist(u"\\SystemRoot\\System32\\other.dll"));
        EXPECT_FALSE(tav_file_exist(nullptr));
    });
}

} // namespace
