// The per-chip parameter loader on the simulated registry: the key chosen by device
// identifier, defaults for missing values, the exact values written back when
// ParaDumpEnable asks, field widths, the two bounds, the trace masks and the Device Guard
// rule.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ntsim/registry.h>
#include <support/sim_test.h>

#include "ids/kc_chips.h"
#include "tavrel/config/chip_keys.h"
#include "tavrel/config/device_parameters.h"
#include "tavrel/config/load_parameters.h"
#include "tavrel/frame/trace.h"

namespace {

// Ends in a backslash so that a chip's key name can be appended directly. The Scenarios path below
// has none, because the fixtures write the separator themselves before a subkey name.
const std::string kServiceKey = "\\Registry\\Machine\\System\\CurrentControlSet\\SERVICES\\TAVREL\\";
const std::string kScenarios = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceGuard\\Scenarios";

// Fields of the packed record wider than a byte are read as values (unary +): gtest
// would bind a reference to their unaligned place.

// A function device extension as AddDevice leaves it for the loader: zeroed, with its
// record and its PCI device identifier.
struct Reader {
    // Clears both structures byte by byte, so a field the loader leaves alone reads as zero and
    // whole records can be compared with memcmp. CurrentPara points into this same object: a
    // copied Reader would still load into the original's record, so pass ext by address and copy
    // out paras alone.
    explicit Reader(USHORT device_id)
    {
        std::memset(static_cast<void*>(&ext), 0, sizeof(ext));
        std::memset(static_cast<void*>(&paras), 0, sizeof(paras));
        ext.CurrentPara = &paras;
        ext.DeviceID = device_id;
    }
    fdx ext;
    Device_Parameters paras;
};

// Shared fixture for the loader tests. The loader can overwrite the global trace masks dbg and
// dbgmem from a chip key, so they are saved before each test and put back afterwards; otherwise
// one test's masks would leak into the next.
class ConfigLoadParameters : public ntsim_test::SimTest {
protected:
    void SetUp() override
    {
        saved_dbg = dbg;
        saved_dbgmem = dbgmem;
    }
    void TearDown() override
    {
        dbg = saved_dbg;
        dbgmem = saved_dbgmem;
    }

    // A failed ASSERT_TRUE returns from this helper alone, not from the calling test. The test is
    // marked failed but carries on with whatever the registry holds.
    static void load(const std::string& fixture) { ASSERT_TRUE(ntsim::registry::load_fixture(fixture)); }

    // The names of the values of a key, in the order they were created.
    std::vector<std::u16string> value_names(const std::string& key_name)
    {
        // Stays empty when the key cannot be opened, so a comparison with a non-empty expected
        // list fails instead of the helper reporting the error.
        std::vector<std::u16string> names;
        const std::u16string path = u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\SERVICES\\TAVREL\\" +
                                    std::u16string(key_name.begin(), key_name.end());
        // UNICODE_STRING lengths count bytes, not characters, hence two per char16_t, without the
        // terminator. The structure borrows the buffer of path, which must outlive the open call.
        UNICODE_STRING name{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2),
                            const_cast<PWSTR>(path.c_str())};
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE key;
        if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) {
            return names;
        }
        // Aligned because the raw bytes are read below as a KEY_VALUE_BASIC_INFORMATION. The name
        // follows a 12-byte header, which leaves room for names of up to 250 characters.
        alignas(8) UCHAR buffer[512];
        ULONG needed;
        // The index moves through the values until the call returns a failure status. That is
        // normally the end of the list, but a name too long for the buffer would also end the loop
        // and shorten the result.
        for (ULONG i = 0; NT_SUCCESS(ZwEnumerateValueKey(key, i, KeyValueBasicInformation, buffer, sizeof(buffer), &needed)); ++i) {
            auto* info = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer);
            // NameLength is in bytes and the name carries no terminator, so the length is halved
            // and passed explicitly.
            names.emplace_back(reinterpret_cast<const char16_t*>(info->Name), info->NameLength / 2);
        }
        ZwClose(key);
        return names;
    }

    ULONG saved_dbg = 0;
    ULONG saved_dbgmem = 0;
};

// One row ties a chip's label, used in messages and by expected_list, to its PCI device identifier
// and the registry key the loader should choose for it.
struct ChipKey {
    const char* chip;
    USHORT device_id;
    const char* key;
};

// Two rows share a key with another row: kc61 reads KC61B, and the unlisted identifier 0x1234
// falls back to KC31. Loops that need each key once have to skip these two.
const ChipKey kChipKeys[] = {
    {"kc31", ids::KC31_DEVICE_ID, "KC31"},     {"kc31a", ids::KC31A_DEVICE_ID, "KC31A"},
    {"kc32", ids::KC32_DEVICE_ID, "KC32"},     {"kc41", ids::KC41_DEVICE_ID, "KC41"},
    {"kc41a", ids::KC41A_DEVICE_ID, "KC41A"},  {"kc42", ids::KC42_DEVICE_ID, "KC42"},
    {"kc42a", ids::KC42A_DEVICE_ID, "KC42A"},  {"kc51", ids::KC51_DEVICE_ID, "KC51"},
    {"kc53", ids::KC53_DEVICE_ID, "KC53"},     {"kc61b", ids::KC61B_DEVICE_ID, "KC61B"},
    {"kc61", ids::KC61_DEVICE_ID, "KC61B"},    {"unknown", 0x1234, "KC31"},
};

TEST_F(ConfigLoadParameters, KeyFollowsTheDeviceIdentifier)
{
    for (const ChipKey& c : kChipKeys) {
        // Icon = 0 only in the chip's own key tells which key was read.
        load("[" + kServiceKey + c.key + "]\n\"Icon\"=dword:0\n");
    }
    run([&] {
        for (const ChipKey& c : kChipKeys) {
            Reader reader(c.device_id);
            tav_load_dev_parameters(&reader.ext);
            const std::u16string expected =
                u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\SERVICES\\TAVREL\\" +
                std::u16string(c.key, c.key + std::strlen(c.key));
            // Fatal on purpose: the next line builds a string from this pointer, which must not be
            // null. The assertion leaves the lambda, so the remaining chips are not checked.
            ASSERT_NE(reader.ext.ParaRegPath, nullptr) << c.chip;
            EXPECT_EQ(std::u16string(reader.ext.ParaRegPath), expected) << c.chip;
            EXPECT_EQ(std::u16string(tav_get_chip_key_path(c.device_id)), expected) << c.chip;
            // The default for Icon is 1, so 0 shows that the value came from a loaded key; the
            // path checks above tell which one.
            EXPECT_EQ(reader.paras.icon, 0) << c.chip;
        }
    });
}

// The values every loader reads, in order, and where some chips differ.
const char* const kCommonHead[] = {
    "ShowPowerManagePage", "Icon", "MAC", "UsingADMA", "Pattern", "FirstLoad", "IconGroup", "IdleInterval",
    "KeepDiskStateDuringSuspend"};
// Kept apart from the head because kc61 and kc61b read FailWAftQPwr between the two groups.
const char* const kCommonMiddle[] = {
    "diffSTCAfterSuspend", "DetectInterval", "ContainerIdMode", "RemovableControl", "TurboEnable", "mmModeEnable",
    "CardDetectThreadEnable", "DiskBusType", "PwrOnWorkItemCheckEnable", "FastDelinkWithoutMediaEnable",
    "ClearFirstLoadAfterLoadedEnable", "PowerOnDelayResumeFromS3S4", "PowerOnDelayBypassWithDelinkEnable",
    "RWCfgMMMode", "GlobalHostCfgAddrEnable", "MsiCount", "MsiEnable", "KeepDxIgnoreIoctlEnable"};

// Builds the value names in the order the loader should create them. Order matters because the
// result is compared element by element with value_names, which lists values as created. For kc42
// the part after the middle group starts MaxLenSGEntry, TDMASize, SD40CacheWriteEnable,
// SD40CacheReadEnable, SdErasePatch, PollingHoldEnable, PollingHoldInterval, MaxTransferLength,
// RemoteWakeupWin10Enable.
std::vector<std::string> expected_list(const std::string& chip)
{
    // Compares by content, since chip is a std::string; the labels must match the chip column of
    // kChipKeys exactly.
    auto is = [&](std::initializer_list<const char*> chips) {
        return std::any_of(chips.begin(), chips.end(), [&](const char* c) { return chip == c; });
    };
    const bool kc61 = chip == "kc61b" || chip == "kc61";
    std::vector<std::string> list(std::begin(kCommonHead), std::end(kCommonHead));
    if (kc61) {
        list.push_back("FailWAftQPwr");
    }
    list.insert(list.end(), std::begin(kCommonMiddle), std::end(kCommonMiddle));
    if (is({"kc42", "kc42a", "kc51"})) {
        list.push_back("MaxLenSGEntry");
    }
    list.push_back("TDMASize");
    if (is({"kc41", "kc41a", "kc42", "kc42a", "kc51"})) {
        list.push_back("SD40CacheWriteEnable");
        list.push_back("SD40CacheReadEnable");
    }
    list.push_back("SdErasePatch");
    // Decides only the position of MaxTransferLength, which every chip reads: before the two
    // PollingHold values for these chips, after them for the others. kc41 and kc41a differ here,
    // so a suffix can change the order.
    const bool early = is({"kc32", "kc31a", "kc41a", "kc42a", "kc51", "kc53"});
    if (early) {
        list.push_back("MaxTransferLength");
    }
    list.push_back("PollingHoldEnable");
    list.push_back("PollingHoldInterval");
    if (!early) {
        list.push_back("MaxTransferLength");
    }
    // Of the chips in the table, kc31 and the kc61 pair go without this value.
    if (!kc61 && chip != "kc31") {
        list.push_back("RemoteWakeupWin10Enable");
    }
    if (kc61) {
        list.push_back("FastStartupEnable");
    }
    list.push_back("MediaRemovable");
    list.push_back("SeeQVaultInsertCSQEnable");
    if (is({"kc31", "kc32", "kc31a", "kc41", "kc41a", "kc53"})) {
        list.push_back("EIOSPatchEnable");
    }
    for (const char* name : {"supportPoFx", "f1StateInterval", "f2StateInterval", "f3StateInterval"}) {
        list.push_back(name);
    }
    if (!kc61) {
        list.push_back("QuickShutDownWithRTD3");
    }
    list.push_back("HostCfgDisable");
    list.push_back("RetryTimeReduce");
    return list;
}

TEST_F(ConfigLoadParameters, WriteBackStoresExactlyTheChipsListWithItsDefaults)
{
    for (const ChipKey& c : kChipKeys) {
        // ParaDumpEnable is the sole value in each key, so every other value found later was
        // written by the loader. The two rows skipped here are the ones skipped in the loop below.
        if (std::string(c.chip) != "unknown" && std::string(c.chip) != "kc61") {
            load("[" + kServiceKey + c.key + "]\n\"ParaDumpEnable\"=dword:1\n");
        }
    }
    run([&] {
        for (const ChipKey& c : kChipKeys) {
            if (std::string(c.chip) == "unknown" || std::string(c.chip) == "kc61") {
                continue; // their keys are those of kc31 and kc61b
            }
            Reader reader(c.device_id);
            tav_load_dev_parameters(&reader.ext);
            EXPECT_EQ(reader.ext.ParaDumpEnable, 1) << c.chip;
            std::vector<std::u16string> expected{u"ParaDumpEnable"}; // the fixture's own value comes first
            for (const std::string& name : expected_list(c.chip)) {
                expected.emplace_back(name.begin(), name.end());
            }
            // Vector equality checks that nothing is missing, nothing extra was written and the
            // order is right.
            EXPECT_EQ(value_names(c.key), expected) << c.chip;
        }
    });
    // The names are checked above; from here on the stored data is checked, for two chips whose
    // defaults differ.
    const std::string kc42 = kServiceKey + "KC42";
    const std::string kc41 = kServiceKey + "KC41";
    struct Default {
        const std::string key;
        const char* value;
        ULONG expected;
    };
    // Pairs such as MsiEnable, 0 for kc42 and 1 for kc41, show that the default written back is
    // the chip's own and not a common one.
    const Default defaults[] = {
        {kc42, "Icon", 1},          {kc42, "IconGroup", 4},         {kc42, "IdleInterval", 20},
        {kc42, "DetectInterval", 512}, {kc42, "ContainerIdMode", 3}, {kc42, "RemovableControl", 24},
        {kc42, "MsiEnable", 0},     {kc41, "MsiEnable", 1},         {kc42, "MaxLenSGEntry", 0x10000},
        {kc42, "SD40CacheWriteEnable", 1}, {kc41, "SD40CacheReadEnable", 0}, {kc42, "TDMASize", 5},
        {kc42, "MaxTransferLength", 0x100000}, {kc42, "PollingHoldInterval", 10}, {kc42, "f1StateInterval", 2},
        {kc42, "f2StateInterval", 4}, {kc42, "f3StateInterval", 8},
    };
    for (const Default& d : defaults) {
        EXPECT_EQ(ntsim::registry::read_dword(d.key, d.value), d.expected) << d.key << " " << d.value;
    }
}

// No fixture is loaded, so every value falls back to its default. The whole record is compared,
// which also catches a field set by mistake.
TEST_F(ConfigLoadParameters, AbsentKeyGivesTheDefaultsAndLeavesUnreadFieldsZero)
{
    run([&] {
        // The empty braces zero every field, so those not assigned below are expected to stay
        // zero. A new non-zero default in the loader must be added here too.
        Device_Parameters expected{};
        expected.icon = 1;
        expected.mac = 1;
        expected.usingADMA = 1;
        expected.iconGroup = 4;
        expected.rtd3Interval = 20;
        expected.KeepDiskStateDuringSuspend = 1;
        expected.diffSTCAfterSuspend = 1;
        expected.detect_interval = 512;
        expected.container_id_mode = 3;
        expected.removable_control = 24;
        expected.turbo_enable = 1;
        expected.mm_mode_enable = 1;
        expected.disk_bus_type = 1;
        expected.pwron_workitem_check_en = 1;
        expected.fast_delink_en = 1;
        expected.clear_first_load_after_loaded_en = 1;
        expected.poweron_delay_bypass_with_delink_en = 1;
        expected.rwcfg_mm_mode = 1;
        expected.global_host_cfg_addr_en = 1;
        expected.msiCount = 1;
        expected.msiEnable = 1;
        expected.keep_dx_ignore_ioctl_en = 1;
        expected.tdma_size = 5;
        expected.keep_cprm_without_rw_en = 1;
        expected.polling_hold_interval = 10;
        expected.max_transfer_len = 0x100000;
        expected.mediaRemovable = 1;
        expected.f1StateInterval = 2;
        expected.f2StateInterval = 4;
        expected.f3StateInterval = 8;

        // Returns the record by value, because the Reader that holds it is gone when the lambda
        // ends.
        auto loaded = [](USHORT device_id) {
            Reader reader(device_id);
            tav_load_dev_parameters(&reader.ext);
            return reader.paras;
        };
        // Compares raw bytes, which works because both records start out zeroed. A mismatch
        // reports just false, not the field that differs.
        auto same = [](const Device_Parameters& a, const Device_Parameters& b) {
            return std::memcmp(&a, &b, sizeof(a)) == 0;
        };
        EXPECT_TRUE(same(loaded(ids::KC31_DEVICE_ID), expected));
        // kc41 reads the UHS-II caches too, with 0 as their default.
        EXPECT_TRUE(same(loaded(ids::KC41_DEVICE_ID), expected));

        // kc42: no MSI by default, the scatter/gather limit and the UHS-II caches on.
        Device_Parameters kc42_expected = expected;
        // Starts from the common record, so these four assignments are the full difference between
        // kc42 and kc31 when nothing is configured.
        kc42_expected.msiEnable = 0;
        kc42_expected.max_len_sg_entry = 0x10000;
        kc42_expected.sd40_cache_write_en = 1;
        kc42_expected.sd40_cache_read_en = 1;
        EXPECT_TRUE(same(loaded(ids::KC42_DEVICE_ID), kc42_expected));
    });
}

// Fixture numbers are hexadecimal. A value wider than its field loses the high bits without an
// error: 0x102 in the one-byte ContainerIdMode becomes 2, while the 32-bit DetectInterval keeps
// 0x12345678 whole.
TEST_F(ConfigLoadParameters, FieldsKeepTheLowBitsOfWiderValues)
{
    load("[" + kServiceKey + "KC31]\n"
         "\"Icon\"=dword:1ff\n"            // int8: 0xFF reads -1
         "\"IconGroup\"=dword:80\n"        // int8: -128
         "\"DetectInterval\"=dword:12345678\n"
         "\"ContainerIdMode\"=dword:102\n" // uint8: 2
         "\"MAC\"=sz:0\n"                  // not a number: the default
         "\"FirstLoad\"=hex:00,00,00,00\n"  // not a REG_DWORD: the default
         "\"MaxTransferLength\"=dword:ffffffff\n");
    run([&] {
        Reader reader(ids::KC31_DEVICE_ID);
        tav_load_dev_parameters(&reader.ext);
        EXPECT_EQ(reader.paras.icon, -1);
        EXPECT_EQ(reader.paras.iconGroup, -128);
        EXPECT_EQ(+reader.paras.detect_interval, 0x12345678u);
        EXPECT_EQ(reader.paras.container_id_mode, 2);
        // The text "0" is not converted: that would give 0, whereas 1 is the default.
        EXPECT_EQ(reader.paras.mac, 1);
        EXPECT_EQ(reader.paras.driverFirstLoad, 0);
        // Rounding down to 512 bytes clears the low nine bits, so 0xFFFFFFFF becomes 0xFFFFFE00.
        EXPECT_EQ(+reader.paras.max_transfer_len, 0xFFFFFE00u); // all 32 bits, whole sectors
    });
}

// MaxTransferLength is kept in whole sectors (rounded down) on every chip, before the
// 64 KiB floor of the chips that have one; the registry keeps the value as written.
TEST_F(ConfigLoadParameters, MaxTransferLengthIsWholeSectors)
{
    struct Case {
        const char* chip;
        USHORT device_id;
        const char* key;
        ULONG written, loaded;
    };
    // The low nine bits are dropped: 0x201FF becomes 0x20000 and 0x30080 becomes 0x30000. A value
    // below one sector becomes 0, and stays 0 on kc61b, which has no floor, while kc53 raises it
    // to 0x10000.
    const Case cases[] = {
        {"kc42", ids::KC42_DEVICE_ID, "KC42", 0x10100, 0x10000},
        {"kc41a", ids::KC41A_DEVICE_ID, "KC41A", 0x201FF, 0x20000},
        {"kc31", ids::KC31_DEVICE_ID, "KC31", 0x10000, 0x10000},
        {"kc61b", ids::KC61B_DEVICE_ID, "KC61B", 0x1FF, 0},
        {"kc53", ids::KC53_DEVICE_ID, "KC53", 0x101, 0x10000}, // rounded to 0, then the floor
        {"kc32", ids::KC32_DEVICE_ID, "KC32", 0x30080, 0x30000},
    };
    for (const Case& c : cases) {
        // Eight hexadecimal digits and the terminator, enough for any 32-bit value; 0x1FF is
        // written as 000001ff.
        char dword[9];
        std::snprintf(dword, sizeof(dword), "%08lx", static_cast<unsigned long>(c.written));
        load("[" + kServiceKey + c.key + "]\n\"MaxTransferLength\"=dword:" + dword + "\n");
    }
    run([&] {
        for (const Case& c : cases) {
            Reader reader(c.device_id);
            tav_load_dev_parameters(&reader.ext);
            EXPECT_EQ(+reader.paras.max_transfer_len, c.loaded) << c.chip;
        }
    });
    // These keys do not ask for write-back, so this checks that loading alone leaves the stored
    // value unrounded. The next test covers the same with write-back on.
    for (const Case& c : cases)
        EXPECT_EQ(ntsim::registry::read_dword(kServiceKey + c.key, "MaxTransferLength"), c.written) << c.chip;
}

TEST_F(ConfigLoadParameters, BoundsApplyToTheRecordNotToTheRegistry)
{
    struct Case {
        const char* chip;
        USHORT device_id;
        const char* key;
        ULONG max_transfer; // MaxTransferLength 0x1000 after loading
    };
    // The first three chips have the 64 KiB floor and lift 0x1000 to 0x10000. The other three keep
    // 0x1000, which is already a whole number of sectors.
    const Case cases[] = {
        {"kc32", ids::KC32_DEVICE_ID, "KC32", 0x10000},  {"kc31a", ids::KC31A_DEVICE_ID, "KC31A", 0x10000},
        {"kc53", ids::KC53_DEVICE_ID, "KC53", 0x10000},  {"kc31", ids::KC31_DEVICE_ID, "KC31", 0x1000},
        {"kc41a", ids::KC41A_DEVICE_ID, "KC41A", 0x1000}, {"kc61b", ids::KC61B_DEVICE_ID, "KC61B", 0x1000},
    };
    // ParaDumpEnable is set so that a loader writing its corrected values back would be caught.
    // TDMASize is hexadecimal 32, that is 50, well above the upper bound of 10.
    for (const Case& c : cases) {
        load("[" + kServiceKey + c.key + "]\n\"ParaDumpEnable\"=dword:1\n\"TDMASize\"=dword:32\n"
             "\"MaxTransferLength\"=dword:1000\n");
    }
    run([&] {
        for (const Case& c : cases) {
            Reader reader(c.device_id);
            tav_load_dev_parameters(&reader.ext);
            EXPECT_EQ(+reader.paras.tdma_size, 10u) << c.chip;
            EXPECT_EQ(+reader.paras.max_transfer_len, c.max_transfer) << c.chip;
        }
    });
    // The record holds the bounded values, yet the registry must still show 50 and 0x1000 even
    // though write-back was requested.
    for (const Case& c : cases) {
        EXPECT_EQ(ntsim::registry::read_dword(kServiceKey + c.key, "TDMASize"), 50u) << c.chip;
        EXPECT_EQ(ntsim::registry::read_dword(kServiceKey + c.key, "MaxTransferLength"), 0x1000u) << c.chip;
    }
}

TEST_F(ConfigLoadParameters, OnlyTheLowByteOfParaDumpEnableCounts)
{
    // 0x100 is not zero, but its low byte is. The flag must therefore read as off, and the key
    // must still hold nothing but the fixture's own value.
    load("[" + kServiceKey + "KC32]\n\"ParaDumpEnable\"=dword:100\n");
    run([&] {
        Reader reader(ids::KC32_DEVICE_ID);
        tav_load_dev_parameters(&reader.ext);
        EXPECT_EQ(reader.ext.ParaDumpEnable, 0);
        EXPECT_EQ(value_names("KC32"), std::vector<std::u16string>{u"ParaDumpEnable"});
    });
}

TEST_F(ConfigLoadParameters, TraceMasksComeFromTheChipKey)
{
    load("[" + kServiceKey + "KC51]\n\"dbg\"=dword:10000003\n\"dbgmem\"=dword:102\n");
    // Two different non-zero masks, so that a reset to zero or a swap of the two would show.
    dbg = 0x11;
    dbgmem = 0x22;
    run([&] {
        Reader kc31(ids::KC31_DEVICE_ID); // no key: the masks stay
        tav_load_dev_parameters(&kc31.ext);
        EXPECT_EQ(dbg, 0x11u);
        EXPECT_EQ(dbgmem, 0x22u);

        // Must come after the kc31 check: this load replaces both masks, and the starting values
        // could no longer be seen.
        Reader kc51(ids::KC51_DEVICE_ID);
        tav_load_dev_parameters(&kc51.ext);
        EXPECT_EQ(dbg, 0x10000003u);
        EXPECT_EQ(dbgmem, 0x102u);
    });
}

// Device Guard: the registry's HostCfgDisable and the system's scenarios decide whether
// the parent bridge's configuration space may be touched. Each case runs on a fresh kernel
// and registry.
struct DeviceGuardCase {
    const char* name;
    const char* fixture; // $S: the Scenarios key, $C: the KC31 key as a section header
    int host_cfg_disable;
};

// Takes over the mask saving and the load helper, and adds the table row as the test parameter.
class ConfigDeviceGuard : public ConfigLoadParameters, public ::testing::WithParamInterface<DeviceGuardCase> {};

TEST_P(ConfigDeviceGuard, DecidesHostCfgDisable)
{
    std::string fixture = GetParam().fixture;
    // Replaces every placeholder, one per pass. The loop ends because the inserted path contains
    // no "$S" itself.
    for (size_t at; (at = fixture.find("$S")) != std::string::npos;) {
        fixture.replace(at, 2, kScenarios);
    }
    // Unlike $S, this expands to a complete section line with its brackets and line break, so a
    // fixture can put a value straight after it.
    for (size_t at; (at = fixture.find("$C")) != std::string::npos;) {
        fixture.replace(at, 2, "[" + kServiceKey + "KC31]\n");
    }
    // The NoScenariosKey case passes an empty text, which must also count as a successful load.
    load(fixture);
    run([&] {
        Reader reader(ids::KC31_DEVICE_ID);
        tav_load_dev_parameters(&reader.ext);
        EXPECT_EQ(reader.paras.host_cfg_disable, GetParam().host_cfg_disable);
    });
}

// A scenario counts as enabled when its Enabled value is a number equal to 1; 2, the text "1" and
// a missing value do not count. The search must go on past a disabled scenario, as the third case
// shows. A disabled scenario does not clear a HostCfgDisable of 1 from the registry, and a stored
// 2 is kept as 2, not reduced to 1.
const DeviceGuardCase kDeviceGuardCases[] = {
    {"NoScenariosKey", "", 0},
    {"ScenariosWithoutSubkeys", "[$S]\n", 0},
    {"SecondScenarioEnabled",
     "[$S\\HypervisorEnforcedCodeIntegrity]\n\"Enabled\"=dword:0\n[$S\\CredentialGuard]\n\"Enabled\"=dword:1\n", 1},
    {"EnabledTwoIsNotEnabled", "[$S\\CredentialGuard]\n\"Enabled\"=dword:2\n", 0},
    {"EnabledAsText", "[$S\\CredentialGuard]\n\"Enabled\"=sz:1\n", 0},
    {"ScenarioWithoutEnabled", "[$S\\CredentialGuard]\n", 0},
    {"RegistryAlreadyForbids", "[$S\\CredentialGuard]\n\"Enabled\"=dword:0\n$C\"HostCfgDisable\"=dword:1\n", 1},
    {"RegistryValueKept", "$C\"HostCfgDisable\"=dword:2\n", 2},
};

// Names each test after its row instead of its index. GoogleTest needs these names to be unique
// and made of letters, digits or underscores, so a new row's name must follow that.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigDeviceGuard, ::testing::ValuesIn(kDeviceGuardCases),
                         [](const ::testing::TestParamInfo<DeviceGuardCase>& info) { return info.param.name; });

} // namespace
