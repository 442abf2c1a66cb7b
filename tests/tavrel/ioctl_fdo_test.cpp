// The private device-control codes of the function device, sent by the stand-in user
// caller through the reader's interface: the drive map, the power state, configuration
// space (administrators only, within the function's space), the parameter dumps and the
// memory log. Replies never carry more than the caller's buffer holds (the verifier checks
// Information against the output length of every request).
#include <gtest/gtest.h>

#include <cstring>

#include "ioctl_fixture.h"
#include "tavrel/config/param_dump.h"
#include "memlog_text.h"
#include "tavrel/frame/memlog.h"
#include "tavrel/frame/trace.h"

namespace {

using ioctl_test::kAdmin;
using ioctl_test::kAdmin32;
using ioctl_test::kUser;
using ioctl_test::kUser32;

// Sends control codes to the function device and compares each reply with the driver's own state,
// read directly through the extension. Every test starts the reader inside run() before its first
// request and calls finish() last. Besides the status, the tests look at Information and at the
// reply bytes that still hold kUnwritten, which shows how far the driver wrote into the output
// buffer.
class IoctlFdo : public ioctl_test::ReaderIoctl {
protected:
    // A request to the function device through its interface.
    NTSTATUS ask(ntsim::io::UserProcess process, ULONG code, const std::vector<UCHAR>& input, ULONG out_length,
                 ULONG_PTR* information, std::vector<UCHAR>* reply = nullptr)
    {
        // The qualified name is needed: this ask hides the base class's one, which also takes the
        // link to open.
        return ReaderIoctl::ask(fdo_link(), process, code, input, out_length, information, reply);
    }

    // The reader's configuration bytes as the bus interface reads them.
    std::vector<UCHAR> config_bytes(ULONG offset, ULONG length)
    {
        // The buffer starts as zeros and the count GetBusData returns is not looked at, so bytes
        // the bus did not deliver read as 0. The path does not pass through the control codes,
        // which makes it an independent reference for them.
        std::vector<UCHAR> bytes(length);
        ext()->BusInterface.GetBusData(ext()->BusInterface.Context, PCI_WHICHSPACE_CONFIG, bytes.data(), offset,
                                       length);
        return bytes;
    }
};

// The reply is a table of 32 bytes indexed by drive letter from A, each holding the LUN mounted
// there or 0xFF for none.
TEST_F(IoctlFdo, LunDriveMapNamesEachLettersLun)
{
    run([&] {
        start();
        ULONG_PTR information;
        std::vector<UCHAR> reply;
        // 16 bytes cannot hold the 32-entry table, and the request is refused instead of being
        // answered with a part of it.
        EXPECT_EQ(ask(kUser, IOCTL_TAV_GET_LUN_DRIVE, {}, 16, &information, &reply), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(information, 0u);

        // With 40 bytes offered only the first 32 are written; the last 8 keep their fill value.
        EXPECT_EQ(ask(kUser, IOCTL_TAV_GET_LUN_DRIVE, {}, 40, &information, &reply), STATUS_SUCCESS);
        EXPECT_EQ(information, 32u);
        for (size_t k = 0; k < 40; ++k)
            EXPECT_EQ(reply[k], k < 32 ? 0xFF : kUnwritten) << k;

        // Both cases of the letter must give the same index: 'E' - 'A' = 4, so entry 4 holds LUN 0
        // and the others stay 0xFF.
        for (WCHAR letter : {WCHAR('E'), WCHAR('e')}) {
            child_ext()->DriveName[0] = letter; // the card mounted as E:
            EXPECT_EQ(ask(kUser, IOCTL_TAV_GET_LUN_DRIVE, {}, 32, &information, &reply), STATUS_SUCCESS);
            for (size_t k = 0; k < 32; ++k)
                EXPECT_EQ(reply[k], k == 4 ? 0 : 0xFF) << k;
        }
        child_ext()->DriveName[0] = '#'; // not a letter: no drive
        EXPECT_EQ(ask(kUser, IOCTL_TAV_GET_LUN_DRIVE, {}, 32, &information, &reply), STATUS_SUCCESS);
        EXPECT_EQ(reply, std::vector<UCHAR>(32, 0xFF));
        // The test wrote the letter straight into the child's extension, so it takes it out again
        // before the reader is removed.
        child_ext()->DriveName[0] = 0;
        finish();
    });
}

TEST_F(IoctlFdo, PowerStateIsTheDevicePowerByte)
{
    run([&] {
        start();
        ULONG_PTR information;
        std::vector<UCHAR> reply;
        EXPECT_EQ(ask(kUser, IOCTL_TAV_GET_SS_STATE, {}, 0, &information), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(information, 0u);
        // The buffer has room for four bytes, but the state is a single byte and the other three
        // are left alone.
        EXPECT_EQ(ask(kUser32, IOCTL_TAV_GET_SS_STATE, {}, 4, &information, &reply), STATUS_SUCCESS);
        EXPECT_EQ(information, 1u);
        EXPECT_EQ(reply[0], 1); // D0
        EXPECT_EQ(reply[1], kUnwritten);
        finish();
    });
}

// Requests whose shape is refused, whoever sends them.
TEST_F(IoctlFdo, ConfigurationRequestsOutsideTheFunctionsSpaceAreRefused)
{
    // The input is packed: two offset bytes, low byte first, one length byte, then for a write the
    // data.
    struct Case {
        const char* what;
        ULONG code;
        std::vector<UCHAR> input;
        ULONG out;
    };
    // The space ends at 0x1000. The bytes FE 0F 04 ask for 4 bytes at 0xFFE, ending at 0x1002; 00
    // 10 01 starts right at the end; the write of 2 bytes at 0xFFF ends at 0x1001. The write at
    // offset 4 announces 2 bytes but carries one.
    const Case cases[] = {
        {"read without a whole request", IOCTL_TAV_READ_CFG, {0x00, 0x01}, 4},
        {"read into a shorter output", IOCTL_TAV_READ_CFG, {0x00, 0x01, 0x04}, 2},
        {"read past the space", IOCTL_TAV_READ_CFG, {0xFE, 0x0F, 0x04}, 4},
        {"read beyond it", IOCTL_TAV_READ_CFG, {0x00, 0x10, 0x01}, 4},
        {"write without a whole request", IOCTL_TAV_WRITE_CFG, {0x3C, 0x00}, 0},
        {"write of more bytes than sent", IOCTL_TAV_WRITE_CFG, {0x04, 0x00, 0x02, 0x06}, 0},
        {"write past the space", IOCTL_TAV_WRITE_CFG, {0xFF, 0x0F, 0x02, 0x00, 0x00}, 0},
    };
    run([&] {
        start();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            ULONG_PTR information;
            std::vector<UCHAR> reply;
            // An administrator sends them, so the refusal comes from the shape of the request and
            // not from missing rights.
            EXPECT_EQ(ask(kAdmin, c.code, c.input, c.out, &information, &reply), STATUS_INVALID_PARAMETER);
            EXPECT_EQ(information, 0u);
            EXPECT_EQ(reply, std::vector<UCHAR>(c.out, kUnwritten));
        }
        finish();
    });
}

TEST_F(IoctlFdo, AdministratorsReadConfigurationSpace)
{
    struct Case {
        ULONG offset;
        UCHAR length;
    };
    // 0xFFC with 4 bytes ends exactly at 0x1000 and must still be allowed; 0x100 is where PCI
    // Express extended configuration space begins.
    const Case cases[] = {{0x000, 4}, {0x100, 4}, {0x010, 8}, {0xFFC, 4}};
    run([&] {
        start();
        for (ntsim::io::UserProcess admin : {kAdmin, kAdmin32}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(c.offset);
                ULONG_PTR information;
                std::vector<UCHAR> reply;
                // Offset 0xFFC with length 4 is sent as FC 0F 04.
                const std::vector<UCHAR> request = {UCHAR(c.offset), UCHAR(c.offset >> 8), c.length};
                EXPECT_EQ(ask(admin, IOCTL_TAV_READ_CFG, request, 16, &information, &reply), STATUS_SUCCESS);
                // This has to hold before the next check, which takes that many bytes from the
                // reply.
                ASSERT_EQ(information, c.length);
                EXPECT_EQ(std::vector<UCHAR>(reply.begin(), reply.begin() + c.length),
                          config_bytes(c.offset, c.length));
            }
        }
        ULONG_PTR information;
        std::vector<UCHAR> reply;
        // A length of zero is a complete request inside the space, so it passes the shape checks
        // and fails with a different status from the malformed ones.
        EXPECT_EQ(ask(kAdmin, IOCTL_TAV_READ_CFG, {0x00, 0x00, 0x00}, 4, &information, &reply), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(information, 0u);
        finish();
    });
}

// Configuration space is the administrators': a plain user reads and writes nothing.
TEST_F(IoctlFdo, PlainUsersGetNoConfigurationAccess)
{
    run([&] {
        start();
        const std::vector<UCHAR> before = config_bytes(0x3C, 1);
        for (ntsim::io::UserProcess user : {kUser, kUser32}) {
            ULONG_PTR information;
            std::vector<UCHAR> reply;
            EXPECT_EQ(ask(user, IOCTL_TAV_READ_CFG, {0x00, 0x00, 0x04}, 4, &information, &reply),
                      STATUS_ACCESS_DENIED);
            EXPECT_EQ(information, 0u);
            EXPECT_EQ(reply, std::vector<UCHAR>(4, kUnwritten));
            // The XOR with 0x0F makes the new value differ from the current one whatever that is,
            // so a write that got through would show in the comparison after the loop.
            EXPECT_EQ(ask(user, IOCTL_TAV_WRITE_CFG, {0x3C, 0x00, 0x01, UCHAR(before[0] ^ 0x0F)}, 0, &information),
                      STATUS_ACCESS_DENIED);
            EXPECT_EQ(information, 0u);
        }
        EXPECT_EQ(config_bytes(0x3C, 1), before);
        finish();
    });
}

// A write returns no bytes: nothing of the request is echoed back to the caller.
TEST_F(IoctlFdo, AdministratorsWriteConfigurationSpace)
{
    run([&] {
        start();
        const UCHAR line = UCHAR(config_bytes(0x3C, 1)[0] ^ 0x0F); // the interrupt line register
        ULONG_PTR information;
        std::vector<UCHAR> reply;
        // A write needs no output buffer; 8 bytes are offered here so that any echoed byte would
        // be noticed.
        EXPECT_EQ(ask(kAdmin, IOCTL_TAV_WRITE_CFG, {0x3C, 0x00, 0x01, line}, 8, &information, &reply),
                  STATUS_SUCCESS);
        EXPECT_EQ(information, 0u);
        EXPECT_EQ(reply, std::vector<UCHAR>(8, kUnwritten));
        // Read back through the bus interface, which shows that the write reached the device's
        // register.
        EXPECT_EQ(config_bytes(0x3C, 1)[0], line);
        EXPECT_EQ(ask(kAdmin, IOCTL_TAV_WRITE_CFG, {0x3C, 0x00, 0x00}, 0, &information), STATUS_UNSUCCESSFUL);
        finish();
    });
}

// The raw dump is the stored record, byte for byte: the packed layout is the reply's.
TEST_F(IoctlFdo, RawParameterDumpIsTheRecordAsStored)
{
    run([&] {
        // The three values are chosen to be recognisable at their offsets in the dump; icon is 1
        // when the registry does not set it, as the text dump test shows, so 0 proves that the
        // registry value was used.
        start(ioctl_test::dword("Icon", 0) + ioctl_test::dword("TDMASize", 7) +
              ioctl_test::dword("MaxTransferLength", 0x123400)); // whole sectors, kept as written
        ULONG_PTR information;
        std::vector<UCHAR> reply;
        // 440 is one byte less than the 441-byte record. Despite its name, the status comes here
        // without partial data.
        EXPECT_EQ(ask(kUser, IOCTL_TAV_DUMP_PARAS, {}, 440, &information, &reply), STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(information, 0u);
        EXPECT_EQ(reply, std::vector<UCHAR>(440, kUnwritten));

        for (ntsim::io::UserProcess user : {kUser, kUser32}) {
            EXPECT_EQ(ask(user, IOCTL_TAV_DUMP_PARAS, {}, 512, &information, &reply), STATUS_SUCCESS);
            ASSERT_EQ(information, 441u);
            const auto* record = reinterpret_cast<const UCHAR*>(ext()->CurrentPara);
            EXPECT_EQ(std::vector<UCHAR>(reply.begin(), reply.begin() + 441), std::vector<UCHAR>(record, record + 441));
            EXPECT_EQ(reply[441], kUnwritten);
            // These offsets are part of the reply's format: a field inserted earlier in the
            // record, or padding between fields, would move them for every caller.
            EXPECT_EQ(reply[0x001], 0);                                                   // icon
            EXPECT_EQ(std::vector<UCHAR>(reply.begin() + 0x150, reply.begin() + 0x154),  // tdma_size
                      (std::vector<UCHAR>{7, 0, 0, 0}));
            // 0x123400 is stored low byte first as 00 34 12 00. It starts at 0x187, which is no
            // multiple of 4, so the record has to stay packed.
            EXPECT_EQ(std::vector<UCHAR>(reply.begin() + 0x187, reply.begin() + 0x18B),  // max_transfer_len
                      (std::vector<UCHAR>{0x00, 0x34, 0x12, 0}));
        }
        finish();
    });
}

TEST_F(IoctlFdo, TextParameterDumpFitsTheCallersBuffer)
{
    run([&] {
        start();
        ULONG_PTR information;
        std::vector<UCHAR> reply;
        // The buffer is measured against TAV_PARAS_STRING_SIZE, so one byte less is refused, while
        // a successful reply reports the length of the text itself.
        EXPECT_EQ(ask(kUser, IOCTL_TAV_DUMP_PARAS_STRING, {}, TAV_PARAS_STRING_SIZE - 1, &information, &reply),
                  STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(information, 0u);

        std::vector<char> text(TAV_PARAS_STRING_SIZE);
        // The length goes in as the room available and comes back as the bytes produced,
        // terminator included, as the check of reply[length - 1] shows.
        ULONG length = TAV_PARAS_STRING_SIZE;
        ASSERT_EQ(tav_dump_paras_as_string(ext(), text.data(), &length), STATUS_SUCCESS);
        EXPECT_EQ(ask(kUser, IOCTL_TAV_DUMP_PARAS_STRING, {}, TAV_PARAS_STRING_SIZE, &information, &reply),
                  STATUS_SUCCESS);
        ASSERT_EQ(information, length);
        EXPECT_EQ(std::memcmp(reply.data(), text.data(), length), 0);
        EXPECT_EQ(reply[length - 1], 0);
        // rfind with position 0 can only match at the very start, so this tests for a prefix.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.data())).rfind("showPowerPage=0\nicon=0x1\n", 0),
                  0u);
        finish();
    });
}

TEST_F(IoctlFdo, EmptyMemoryLogDumpsNothing)
{
    run([&] {
        start();
        // The case depends on nothing having been logged during the start; an empty log is then a
        // success with zero bytes, not an error.
        ASSERT_EQ(tav_memlog->used, 0); // the log bit is off by default
        ULONG_PTR information;
        std::vector<UCHAR> reply;
        EXPECT_EQ(ask(kUser, IOCTL_TAV_DUMP_MEM_LOG, {}, 16, &information, &reply), STATUS_SUCCESS);
        EXPECT_EQ(information, 0u);
        finish();
    });
}

TEST_F(IoctlFdo, MemoryLogDumpIsRefusedIntoAShortBufferAndOtherwiseWhole)
{
    // The test changes the global masks dbg and dbgmem, through the registry and directly. The
    // scope object is declared outside run(), so it outlives the whole simulation.
    MaskScope masks;
    run([&] {
        // The bit in dbg switches the memory log on, and dbgmem selects what goes into it; both
        // are set before the start so that the start itself fills the log.
        start(ioctl_test::dword("dbg", TAV_DBG_DEFAULT_MASK | TAV_DBG_MEMLOG) +
              ioctl_test::dword("dbgmem", TAV_DBG_DEFAULT_MASK));
        // More than 16 bytes must be in the log, or the 16-byte buffer below would not be too
        // short.
        ASSERT_GT(tav_memlog->used, 16);
        ULONG_PTR information;
        std::vector<UCHAR> reply;
        EXPECT_EQ(ask(kUser, IOCTL_TAV_DUMP_MEM_LOG, {}, 16, &information, &reply), STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(information, 0u);
        EXPECT_EQ(reply, std::vector<UCHAR>(16, kUnwritten));

        dbg &= ~TAV_DBG_MEMLOG; // the log stands still while it is read
        // The size is taken only after logging is off; otherwise messages written while the
        // request is handled could make the log longer than the value compared below.
        const ULONG used = ULONG(tav_memlog->used);
        // The 64 spare bytes show that Information is the length of the log and not that of the
        // buffer.
        EXPECT_EQ(ask(kUser, IOCTL_TAV_DUMP_MEM_LOG, {}, used + 64, &information, &reply), STATUS_SUCCESS);
        ASSERT_EQ(information, used);
        const std::string text(reinterpret_cast<const char*>(reply.data()), used);
        EXPECT_NE(text.find("tav_adddevice"), std::string::npos);
        // The dump is bare text: no terminator is counted in its length and no unused zero bytes
        // slip in.
        EXPECT_EQ(text.find('\0'), std::string::npos);
        finish();
    });
}

TEST_F(IoctlFdo, UnknownCodesAreRefused)
{
    run([&] {
        start();
        // One unassigned code and two standard Windows storage codes meet the same refusal, even
        // from an administrator and with room for input and output.
        for (ULONG code : {ULONG(CTL_CODE(0x2D, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS)), ULONG(IOCTL_STORAGE_QUERY_PROPERTY),
                           ULONG(IOCTL_SFFDISK_DEVICE_COMMAND)}) {
            ULONG_PTR information;
            EXPECT_EQ(ask(kAdmin, code, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 64, &information), STATUS_UNSUCCESSFUL)
                << std::hex << code;
            EXPECT_EQ(information, 0u);
        }
        finish();
    });
}

} // namespace
