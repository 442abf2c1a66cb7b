// ZwCreateFile / ZwOpenFile on the simulated file namespace: which names exist,
// the statuses for what does not, parameter, access and sharing checks, ZwClose.
#include <string>

#include <nt/kernel.h>
#include <ntsim/file_namespace.h>

#include "support/sim_test.h"

namespace {

class FileOpenTest : public ntsim_test::SimTest {
protected:
    static void populate()
    {
        ntsim::files::add_file(u"\\SystemRoot\\System32\\drivers\\tavrel.sys");
        ntsim::files::add_directory(u"\\DosDevices\\D:\\Logs");
    }

    static NTSTATUS create(const char16_t* path, HANDLE* handle, ACCESS_MASK access = FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           ULONG share = FILE_SHARE_READ, ULONG disposition = FILE_OPEN,
                           ULONG options = FILE_SYNCHRONOUS_IO_NONALERT, IO_STATUS_BLOCK* iosb_out = nullptr)
    {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, path);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        IO_STATUS_BLOCK iosb{};
        iosb.Information = 99;
        *handle = nullptr;
        NTSTATUS status =
            ZwCreateFile(handle, access, &oa, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition, options, nullptr, 0);
        if (iosb_out)
            *iosb_out = iosb;
        return status;
    }
};

// Dispositions, options and rights on the write-protected volume.
struct OpenCase {
    const char* name;
    const char16_t* path;
    ACCESS_MASK access;
    ULONG disposition;
    ULONG options;
    NTSTATUS status;
};

constexpr const char16_t* kDriver = u"\\SystemRoot\\System32\\drivers\\tavrel.sys";
constexpr const char16_t* kDrivers = u"\\SystemRoot\\System32\\drivers";
constexpr const char16_t* kNew = u"\\SystemRoot\\System32\\drivers\\new.sys";
constexpr ACCESS_MASK kRead = FILE_GENERIC_READ;
constexpr ULONG kSync = FILE_SYNCHRONOUS_IO_NONALERT;

class FileOpenRuleTest : public FileOpenTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(FileOpenRuleTest, GivesTheSystemsStatus)
{
    const OpenCase c = GetParam();
    run([&] {
        populate();
        HANDLE h;
        IO_STATUS_BLOCK iosb;
        EXPECT_EQ(create(c.path, &h, c.access, FILE_SHARE_READ, c.disposition, c.options, &iosb), c.status);
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
            EXPECT_EQ(iosb.Information, static_cast<ULONG_PTR>(FILE_OPENED));
            EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
        } else {
            EXPECT_EQ(h, nullptr);
        }
    });
}

// Which names exist, and the status naming what is missing.
constexpr ACCESS_MASK kAttributes = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr OpenCase path_case(const char16_t* path, NTSTATUS status)
{
    return OpenCase{"", path, kAttributes, FILE_OPEN, kSync, status};
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FileOpenRuleTest,
    ::testing::Values(path_case(u"\\SystemRoot\\System32\\drivers\\tavrel.sys", STATUS_SUCCESS),
                      path_case(u"\\??\\c:\\windows\\SYSTEM32\\Drivers\\TAVREL.SYS", STATUS_SUCCESS),
                      path_case(u"\\GLOBAL??\\C:\\Windows\\System32\\drivers", STATUS_SUCCESS),
                      path_case(u"\\??\\C:\\", STATUS_SUCCESS), path_case(u"\\??\\D:\\Logs\\", STATUS_SUCCESS),
                      path_case(u"\\SystemRoot\\System32\\drivers\\orlune.sys", STATUS_OBJECT_NAME_NOT_FOUND),
                      path_case(u"\\??\\D:\\Missing", STATUS_OBJECT_NAME_NOT_FOUND),
                      path_case(u"\\SystemRoot\\System32\\nowhere\\tavrel.sys", STATUS_OBJECT_PATH_NOT_FOUND),
                      path_case(u"\\??\\E:\\tavrel.sys", STATUS_OBJECT_PATH_NOT_FOUND),
                      path_case(u"\\Device\\HarddiskVolume1\\tavrel.sys", STATUS_OBJECT_PATH_NOT_FOUND),
                      path_case(u"C:\\Windows", STATUS_OBJECT_PATH_SYNTAX_BAD),
                      path_case(u"\\??\\C:\\Windows\\..\\Windows", STATUS_OBJECT_NAME_INVALID),
                      path_case(u"\\??\\C:\\\\Windows", STATUS_OBJECT_NAME_INVALID),
                      path_case(u"", STATUS_OBJECT_NAME_INVALID)));

INSTANTIATE_TEST_SUITE_P(
    Rules, FileOpenRuleTest,
    ::testing::Values(OpenCase{"ReadData", kDriver, kRead, FILE_OPEN, kSync, STATUS_SUCCESS},
                      OpenCase{"GenericRead", kDriver, GENERIC_READ, FILE_OPEN, kSync, STATUS_SUCCESS},
                      OpenCase{"OpenIfExisting", kDriver, kRead, FILE_OPEN_IF, kSync, STATUS_SUCCESS},
                      OpenCase{"WriteAccess", kDriver, GENERIC_WRITE, FILE_OPEN, kSync, STATUS_MEDIA_WRITE_PROTECTED},
                      OpenCase{"DeleteAccess", kDriver, DELETE, FILE_OPEN, 0, STATUS_MEDIA_WRITE_PROTECTED},
                      OpenCase{"Overwrite", kDriver, kRead, FILE_OVERWRITE_IF, kSync, STATUS_MEDIA_WRITE_PROTECTED},
                      OpenCase{"CreateExisting", kDriver, kRead, FILE_CREATE, kSync, STATUS_OBJECT_NAME_COLLISION},
                      OpenCase{"CreateNew", kNew, kRead, FILE_CREATE, kSync, STATUS_MEDIA_WRITE_PROTECTED},
                      OpenCase{"OpenMissing", kNew, kRead, FILE_OPEN, kSync, STATUS_OBJECT_NAME_NOT_FOUND},
                      OpenCase{"FileAsDirectory", kDriver, kRead, FILE_OPEN, FILE_DIRECTORY_FILE, STATUS_NOT_A_DIRECTORY},
                      OpenCase{"DirectoryAsFile", kDrivers, kRead, FILE_OPEN, FILE_NON_DIRECTORY_FILE,
                               STATUS_FILE_IS_A_DIRECTORY},
                      OpenCase{"Directory", kDrivers, FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_OPEN, FILE_DIRECTORY_FILE | kSync,
                               STATUS_SUCCESS},
                      OpenCase{"SynchronousWithoutSynchronize", kDriver, FILE_READ_DATA, FILE_OPEN, kSync,
                               STATUS_INVALID_PARAMETER},
                      OpenCase{"BadDisposition", kDriver, kRead, FILE_OVERWRITE_IF + 1, kSync, STATUS_INVALID_PARAMETER}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileOpenTest, ReadersMustShareReadingAndClosingEndsTheConflict)
{
    run([&] {
        populate();
        HANDLE first, second, third;
        ASSERT_EQ(create(kDriver, &first, kRead, 0), STATUS_SUCCESS); // shares nothing
        EXPECT_EQ(create(kDriver, &second, kRead, FILE_SHARE_READ), STATUS_SHARING_VIOLATION);
        // Opening for attributes only takes no data access: no conflict.
        ASSERT_EQ(create(kDriver, &third, FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0), STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(third), STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(first), STATUS_SUCCESS);
        ASSERT_EQ(create(kDriver, &second, kRead, FILE_SHARE_READ), STATUS_SUCCESS);
        // A reader that does not share reading cannot join one already reading.
        EXPECT_EQ(create(kDriver, &third, kRead, 0), STATUS_SHARING_VIOLATION);
        EXPECT_EQ(ZwClose(second), STATUS_SUCCESS);
    });
}

TEST_F(FileOpenTest, ZwOpenFileOpensExistingOnly)
{
    run([&] {
        populate();
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, kDriver);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        IO_STATUS_BLOCK iosb{};
        HANDLE h = nullptr;
        ASSERT_EQ(ZwOpenFile(&h, kRead, &oa, &iosb, FILE_SHARE_READ, kSync | FILE_NON_DIRECTORY_FILE), STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, static_cast<ULONG_PTR>(FILE_OPENED));
        EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
        RtlInitUnicodeString(&name, kNew);
        EXPECT_EQ(ZwOpenFile(&h, kRead, &oa, &iosb, FILE_SHARE_READ, kSync), STATUS_OBJECT_NAME_NOT_FOUND);
    });
}

} // namespace
