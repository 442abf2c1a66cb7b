// The identifier strings of the child disks.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tavrel/config/child_ids.h"

namespace {

TEST(ConfigChildIds, DeviceIdentifierNamesTheLun)
{
    pdx child{};
    // The expected digit is made by adding the LUN number to '0', so this text holds only while
    // TAV_MAX_LUNS is at most ten.
    for (UCHAR lun = 0; lun < TAV_MAX_LUNS; ++lun) {
        child.LunNo = lun;
        const std::u16string expected =
            u"PCISTOR\\Disk&Ven_TAVRD&Prod_KC05LUN" + std::u16string(1, char16_t(u'0' + lun)) + u"&Rev_1.00";
        ASSERT_NE(tav_get_lun_device_id(&child), nullptr);
        EXPECT_EQ(std::u16string(tav_get_lun_device_id(&child)), expected);
    }
    // The first number past the last LUN must give null rather than a text.
    child.LunNo = TAV_MAX_LUNS;
    EXPECT_EQ(tav_get_lun_device_id(&child), nullptr);
}

TEST(ConfigChildIds, HardwareAndCompatibleIdentifiersAreMultiStrings)
{
    const tav_multi_string hardware = tav_get_child_hardware_ids();
    // The explicit length keeps the embedded nulls: 18 characters, a null, 7 characters and the
    // two closing nulls make 28.
    const std::u16string hardware_expected(u"TVPCIESTOR\\GenDisk\0GenDisk\0\0", 28);
    EXPECT_EQ(std::u16string(hardware.text, hardware.bytes / 2), hardware_expected);

    const tav_multi_string compatible = tav_get_child_compatible_ids();
    const std::u16string compatible_expected(u"SCSI\\Disk\0\0", 11);
    EXPECT_EQ(std::u16string(compatible.text, compatible.bytes / 2), compatible_expected);
}

TEST(ConfigChildIds, InstanceIdentifierIsFourDigits)
{
    struct Case {
        UCHAR instance;
        const char16_t* text;
    };
    const Case cases[] = {{0, u"0000"}, {1, u"0001"}, {12, u"0012"}, {31, u"0031"}, {32, u"0032"}};
    fdx reader;
    std::memset(static_cast<void*>(&reader), 0, sizeof(reader));
    for (const Case& c : cases) {
        reader.InstanceNo = c.instance;
        WCHAR buffer[8];
        // The filling leaves no null by chance, so the text compare below also shows that the call
        // wrote the terminator.
        std::memset(buffer, 0xCC, sizeof(buffer));
        EXPECT_EQ(tav_print_inst_no(buffer, 8, &reader), 4u);
        EXPECT_EQ(std::u16string(buffer), c.text);
    }
    // Four digits need a fifth place for the null, so four places are refused: 0 comes back and
    // the first character stays.
    WCHAR small[4] = {u'x', u'x', u'x', u'x'};
    EXPECT_EQ(tav_print_inst_no(small, 4, &reader), 0u);
    EXPECT_EQ(small[0], u'x');
}

} // namespace
