// The device-control codes of a child disk, sent by the stand-in user caller through the
// child's name: refusals by code, the card-presence rule, and the storage property query
// with its adapter and device descriptors.
#include <gtest/gtest.h>

#include <cstring>

#include "ioctl_fixture.h"
#include "tavrel/frame/kernel_helpers.h"

namespace {

using ioctl_test::dword;
using ioctl_test::kUser;
using ioctl_test::kUser32;

// Checks a child disk's answers from the caller's side: a test starts the reader with registry
// values, sends a control code through `ask`, and compares the status, the byte count and the
// reply. `start()` has to run before `ask`, which looks the child up in the started reader's
// extension, and `finish()` comes last. Tests other than the card-presence one set MAC to 0,
// because with the default of 1 an empty LUN would answer STATUS_DEVICE_REMOVED instead of the
// status under test. The final test sends from a second thread, as it must see the request in
// IoQueue while its caller is still blocked.
class IoctlPdo : public ioctl_test::ReaderIoctl {
protected:
    // A request to the child through its name.
    NTSTATUS ask(ntsim::io::UserProcess process, ULONG code, const std::vector<UCHAR>& input, ULONG out_length,
                 ULONG_PTR* information, std::vector<UCHAR>* reply = nullptr)
    {
        // The qualification is needed: this class's `ask` hides the fixture's, which takes the
        // device name first. The name is looked up again on each call, so nothing is kept from one
        // start of the reader to the next.
        return ReaderIoctl::ask(name_of(child()), process, code, input, out_length, information, reply);
    }

    // IOCTL_STORAGE_QUERY_PROPERTY's input: property, query type and one parameter byte.
    static std::vector<UCHAR> query(ULONG property, ULONG type)
    {
        STORAGE_PROPERTY_QUERY q = {};
        q.PropertyId = static_cast<STORAGE_PROPERTY_ID>(property);
        q.QueryType = static_cast<STORAGE_QUERY_TYPE>(type);
        const auto* bytes = reinterpret_cast<const UCHAR*>(&q);
        // Two ULONGs and the parameter byte make 9 bytes, which alignment pads to 12. That is the
        // shortest input the driver takes; the 11-byte query further down is refused.
        return std::vector<UCHAR>(bytes, bytes + 12);
    }

    // Reads a field in the machine's own byte order, copying it so that the offset need not be
    // aligned. The caller must make sure that `offset + 4` lies within the reply.
    static ULONG u32(const std::vector<UCHAR>& b, size_t offset)
    {
        ULONG v;
        std::memcpy(&v, b.data() + offset, sizeof v);
        return v;
    }
};

// With `mac` set a child answers only while its LUN holds a card.
TEST_F(IoctlPdo, WithoutACardEveryCodeFailsWhileMacIsSet)
{
    run([&] {
        start();
        // No MAC value was given to `start()`, so this pins the default that the rest of the test
        // depends on.
        ASSERT_EQ(ext()->CurrentPara->mac, 1);
        for (ULONG code : {ULONG(IOCTL_STORAGE_QUERY_PROPERTY), ULONG(IOCTL_SCSI_PASS_THROUGH),
                           ULONG(IOCTL_SFFDISK_DEVICE_COMMAND), ULONG(IOCTL_DISK_GET_LENGTH_INFO)}) {
            ULONG_PTR information;
            // The same 12-byte query goes with all four codes. It is too short to be a
            // pass-through header, yet the expected status is still STATUS_DEVICE_REMOVED, so the
            // missing card has to win over any complaint about the input.
            EXPECT_EQ(ask(kUser, code, query(0, 0), 64, &information), STATUS_DEVICE_REMOVED) << std::hex << code;
            // `ask` presets the count to 0x5A5A, so a zero here was really written by the request
            // and is not a leftover.
            EXPECT_EQ(information, 0u);
        }
        finish();
    });
}

TEST_F(IoctlPdo, CodesAChildDoesNotServeAreRefusedByKind)
{
    struct Case {
        ULONG code;
        NTSTATUS status;
    };
    // The two made-up codes show that the device type decides how an unknown code is refused: type
    // 0x2D with function 0x555 gives 0x2D1554 and STATUS_INVALID_DEVICE_REQUEST, while type 0x22
    // with function 0x800 gives 0x222000 and STATUS_UNSUCCESSFUL.
    const Case cases[] = {
        {IOCTL_SCSI_GET_ADDRESS, STATUS_NOT_SUPPORTED},
        {IOCTL_ATA_PASS_THROUGH, STATUS_NOT_SUPPORTED},
        {IOCTL_ATA_PASS_THROUGH_DIRECT, STATUS_NOT_SUPPORTED},
        {IOCTL_DISK_GET_DRIVE_GEOMETRY, STATUS_NOT_SUPPORTED},
        {IOCTL_DISK_GET_MEDIA_TYPES, STATUS_NOT_SUPPORTED},
        {IOCTL_STORAGE_GET_MEDIA_TYPES, STATUS_NOT_SUPPORTED},
        {IOCTL_MOUNTDEV_LINK_CREATED, STATUS_UNSUCCESSFUL},
        {CTL_CODE(0x2D, 0x0555, METHOD_BUFFERED, FILE_ANY_ACCESS), STATUS_INVALID_DEVICE_REQUEST}, // storage type
        {IOCTL_TAV_DUMP_PARAS, STATUS_INVALID_DEVICE_REQUEST}, // the reader's own codes are not the child's
        {IOCTL_DISK_GET_LENGTH_INFO, STATUS_UNSUCCESSFUL},
        {CTL_CODE(0x22, 0x0800, METHOD_BUFFERED, FILE_ANY_ACCESS), STATUS_UNSUCCESSFUL},
    };
    run([&] {
        start(dword("MAC", 0));
        for (const Case& c : cases) {
            ULONG_PTR information;
            std::vector<UCHAR> reply;
            EXPECT_EQ(ask(kUser, c.code, {1, 2, 3, 4}, 32, &information, &reply), c.status) << std::hex << c.code;
            EXPECT_EQ(information, 0u);
            // A buffered request carries input and output in one system buffer, so a wrong byte
            // count would copy the input 1, 2, 3, 4 back to the caller. The untouched fill rules
            // that out.
            EXPECT_EQ(reply, std::vector<UCHAR>(32, kUnwritten));
        }
        finish();
    });
}

// The device descriptor, byte for byte: INQUIRY-shaped raw properties and the three texts
// behind them, each offered only when it arrives whole with its terminator.
TEST_F(IoctlPdo, DeviceDescriptorIsCutToTheOutputAndOffersOnlyWholeTexts)
{
    const std::vector<UCHAR> expected = [] {
        // The layout adds up as 36 bytes of fixed fields, 36 of raw INQUIRY data up to 72, then
        // the texts with their terminators: 72 + 8 + 1 = 81, 81 + 16 + 1 = 98, 98 + 4 + 1 = 103.
        // The zero fill supplies the terminators and leaves the serial number offset at 24 as 0,
        // meaning there is none.
        std::vector<UCHAR> d(103, 0);
        auto put32 = [&](size_t at, ULONG v) { std::memcpy(d.data() + at, &v, 4); };
        // The version field holds the structure's size, 40, although the raw data already begins
        // at 36: the one-byte array that ends the structure is padded to a multiple of four.
        put32(0, 40);
        put32(4, 103);
        d[9] = 0x0D;
        d[10] = 1;
        put32(12, 72);
        put32(16, 81);
        put32(20, 98);
        put32(28, 9); // DiskBusType of the fixture
        put32(32, 36);
        // The fifth byte is INQUIRY's additional length: 0x1F counts the 31 bytes after it, and 5
        // + 31 = 36 matches the raw length stored at offset 32.
        const UCHAR head[8] = {0x00, 0x8D, 0x00, 0x01, 0x1F, 0x03, 0x00, 0x00};
        std::memcpy(d.data() + 36, head, 8);
        std::memcpy(d.data() + 44, "Quenlo  PCIE Card Reader1.00", 28);
        std::memcpy(d.data() + 72, "Quenlo  ", 8);
        std::memcpy(d.data() + 81, "PCIE Card Reader", 16);
        std::memcpy(d.data() + 98, "1.00", 4);
        return d;
    }();
    struct Case {
        ULONG out;
        bool vendor, product, revision;
    };
    // The lengths sit on both sides of each text's end. With 98 bytes the product text and its
    // terminator just fit (81 + 17), with 97 the terminator is lost and the product is no longer
    // offered; 81 and 80 do the same for the vendor, 103 and 102 for the revision.
    const Case cases[] = {{200, true, true, true}, {103, true, true, true}, {102, true, true, false},
                          {98, true, true, false}, {97, true, false, false}, {81, true, false, false},
                          {80, false, false, false}, {40, false, false, false}, {4, false, false, false}};
    run([&] {
        start(dword("MAC", 0) + dword("DiskBusType", 9));
        for (ntsim::io::UserProcess user : {kUser, kUser32}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(c.out);
                ULONG_PTR information;
                std::vector<UCHAR> reply;
                EXPECT_EQ(ask(user, IOCTL_STORAGE_QUERY_PROPERTY, query(StorageDeviceProperty, PropertyStandardQuery),
                              c.out, &information, &reply),
                          STATUS_SUCCESS);
                const size_t n = c.out < 103 ? c.out : 103;
                // Has to hold before the ranges below are built, as they take `n` bytes from the
                // reply. The count is the cut length, while the size field at offset 4 still reads
                // 103 when it fits, which tells the caller how much to ask for.
                ASSERT_EQ(information, n);
                std::vector<UCHAR> want(expected.begin(), expected.begin() + n);
                // Only the offset of a cut text becomes 0; the part of the text that fits is still
                // expected in the reply. With 102 bytes, the field at 20 is zero but bytes 98 to
                // 101 still hold "1.00". Offset fields beyond the reply, as in the 4-byte case,
                // are skipped so that nothing is written past `want`.
                for (auto [at, offered] : {std::pair{12, c.vendor}, {16, c.product}, {20, c.revision}}) {
                    if (!offered && size_t(at) < n)
                        std::memset(want.data() + at, 0, std::min<size_t>(4, n - at));
                }
                EXPECT_EQ(std::vector<UCHAR>(reply.begin(), reply.begin() + n), want);
                for (size_t k = n; k < reply.size(); ++k)
                    ASSERT_EQ(reply[k], kUnwritten) << k;
            }
        }
        finish();
    });
}

// `values` holds registry lines added to those the test always sets; the other two are the limits
// the descriptor must then report.
struct AdapterCase {
    std::string values;
    ULONG max_transfer, pages;
};

class IoctlPdoAdapter : public IoctlPdo, public ::testing::WithParamInterface<AdapterCase> {};

// With TurboEnable 0, 0x10000 bytes are 16 pages of 4 KB, and 17 allows for a buffer that starts
// inside a page. The other cases leave TurboEnable alone: 0x100000 gives 256 pages and 0x200000
// gives 512, but 0x40000 still expects 256 rather than the 64 it would divide into.
INSTANTIATE_TEST_SUITE_P(Turbo, IoctlPdoAdapter,
                         ::testing::Values(AdapterCase{dword("TurboEnable", 0), 0x10000, 17},
                                           AdapterCase{dword("MaxTransferLength", 0x100000), 0x100000, 256},
                                           AdapterCase{dword("MaxTransferLength", 0x200000), 0x200000, 512},
                                           AdapterCase{dword("MaxTransferLength", 0x40000), 0x40000, 256}));

TEST_P(IoctlPdoAdapter, AdapterDescriptorFollowsTheTurboSetting)
{
    run([&] {
        start(dword("MAC", 0) + dword("DiskBusType", 0x11) + GetParam().values);
        ULONG_PTR information;
        std::vector<UCHAR> reply;
        EXPECT_EQ(ask(kUser, IOCTL_STORAGE_QUERY_PROPERTY, query(StorageAdapterProperty, PropertyStandardQuery), 48,
                      &information, &reply),
                  STATUS_SUCCESS);
        // The descriptor is 32 bytes and the output 48, so the whole of it arrives and byte 32,
        // checked at the end, must keep its fill.
        ASSERT_EQ(information, 32u);
        EXPECT_EQ(u32(reply, 0), 32u);
        EXPECT_EQ(u32(reply, 4), 32u);
        EXPECT_EQ(u32(reply, 8), GetParam().max_transfer);
        EXPECT_EQ(u32(reply, 12), GetParam().pages);
        // An alignment mask, not a count: 7 asks for data buffers on 8-byte boundaries.
        EXPECT_EQ(u32(reply, 16), 7u);
        // One comparison covers four single-byte flags, from programmed I/O at 20 to accelerated
        // transfer at 23.
        EXPECT_EQ(u32(reply, 20), 0u);
        EXPECT_EQ(reply[24], 0x11);
        // Padding between the one-byte bus type and the two-byte major version; it goes to the
        // caller too, so it must be zero and not stale memory.
        EXPECT_EQ(reply[25], 0);
        EXPECT_EQ(reply[26] | reply[27] << 8, 2);
        EXPECT_EQ(reply[28] | reply[29] << 8, 0);
        EXPECT_EQ(reply[32], kUnwritten);
        finish();
    });
}

// Queries answered without a descriptor return no bytes; malformed ones are refused.
TEST_F(IoctlPdo, PropertyQueriesWithoutADescriptor)
{
    struct Case {
        const char* what;
        std::vector<UCHAR> input;
        NTSTATUS status;
    };
    // An exists query succeeds for the device property but not for the adapter property, and the
    // two refusals differ in which parameter they blame. The 11 zero bytes would be a standard
    // device query if they were one byte longer, so only the length can be the reason for that
    // refusal.
    const Case cases[] = {
        {"device exists", query(StorageDeviceProperty, PropertyExistsQuery), STATUS_SUCCESS},
        {"device mask query", query(StorageDeviceProperty, PropertyMaskQuery), STATUS_INVALID_PARAMETER_1},
        {"adapter exists", query(StorageAdapterProperty, PropertyExistsQuery), STATUS_INVALID_PARAMETER_2},
        {"unknown property", query(0x63, PropertyStandardQuery), STATUS_INVALID_PARAMETER_1},
        {"short query", std::vector<UCHAR>(11, 0), STATUS_INVALID_PARAMETER},
    };
    run([&] {
        start(dword("MAC", 0));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            ULONG_PTR information;
            std::vector<UCHAR> reply;
            EXPECT_EQ(ask(kUser, IOCTL_STORAGE_QUERY_PROPERTY, c.input, 64, &information, &reply), c.status);
            EXPECT_EQ(information, 0u);
            EXPECT_EQ(reply, std::vector<UCHAR>(64, kUnwritten));
        }
        finish();
    });
}

// Without the read/write cache the LUN has no write cache, and says so in a descriptor cut
// to the caller's buffer.
TEST_F(IoctlPdo, WriteCachePropertyWithoutTheCache)
{
    run([&] {
        start(dword("MAC", 0));
        ULONG_PTR information;
        std::vector<UCHAR> reply;
        const std::vector<UCHAR> input = query(StorageDeviceWriteCacheProperty, PropertyStandardQuery);
        ASSERT_EQ(ask(kUser, IOCTL_STORAGE_QUERY_PROPERTY, input, 64, &information, &reply), STATUS_SUCCESS);
        // Checked before the copy, so that `p` is filled from returned bytes and not from the fill
        // pattern.
        ASSERT_EQ(information, sizeof(STORAGE_WRITE_CACHE_PROPERTY));
        STORAGE_WRITE_CACHE_PROPERTY p;
        memcpy(&p, reply.data(), sizeof(p));
        EXPECT_EQ(p.Size, sizeof(p));
        EXPECT_EQ(p.WriteCacheType, WriteCacheTypeNone);
        EXPECT_EQ(p.WriteCacheEnabled, WriteCacheDisabled);
        EXPECT_FALSE(p.FlushCacheSupported);
        EXPECT_EQ(reply[sizeof(p)], kUnwritten);
        // Eight bytes hold just the version and size fields; a short output is a success with a
        // cut descriptor, not an error.
        EXPECT_EQ(ask(kUser, IOCTL_STORAGE_QUERY_PROPERTY, input, 8, &information, &reply), STATUS_SUCCESS);
        EXPECT_EQ(information, 8u);
        EXPECT_EQ(ask(kUser, IOCTL_STORAGE_QUERY_PROPERTY, query(StorageDeviceWriteCacheProperty, PropertyExistsQuery),
                      64, &information, &reply),
                  STATUS_SUCCESS);
        EXPECT_EQ(information, 0u);
        finish();
    });
}

// The SD card command goes to the io thread through IoQueue, with the caller's rights.
TEST_F(IoctlPdo, SdCardCommandIsQueuedForTheIoThread)
{
    run([&] {
        start(dword("MAC", 0));
        SFFDISK_DEVICE_COMMAND_DATA command = {};
        command.HeaderSize = sizeof(command);
        command.Command = SFFDISK_DC_DEVICE_COMMAND;
        const auto* bytes = reinterpret_cast<const UCHAR*>(&command);
        // Holding the device lock keeps the io thread from taking the request, so it stays in
        // IoQueue long enough to be counted. The lock has to be released before `join`, or the
        // wait would never end.
        tav_lock_device(ext());
        Pending p;
        send_async(&p, name_of(child()), kUser, IOCTL_SFFDISK_DEVICE_COMMAND,
                   std::vector<UCHAR>(bytes, bytes + sizeof(command)));
        EXPECT_TRUE(wait_until([&] { return io_queued() == 1; }));
        // `status` starts as STATUS_PENDING and is overwritten only when the caller's request
        // returns, so this shows that the sender is still blocked.
        EXPECT_EQ(p.status, STATUS_PENDING);
        tav_unlock_device(ext());
        // The other thread writes into `p`, a local, so it must have ended before `p` is read or
        // goes out of scope, and before `finish()`, which needs the caller's handle closed.
        join(&p);
        // Only completion is checked; which status the command ends with is left open.
        EXPECT_NE(p.status, STATUS_PENDING);
        finish();
    });
}

} // namespace
