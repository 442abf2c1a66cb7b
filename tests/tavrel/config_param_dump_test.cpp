// The parameter text dump: exact text against a golden file made from a record whose every
// byte shows its own offset, the buffer rules, and zero fields.
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <support/sim_test.h>

#include "tavrel/config/device_parameters.h"
#include "tavrel/config/param_dump.h"

namespace {

std::string golden_text()
{
    const std::string here = __FILE__;
    std::ifstream file(here.substr(0, here.find_last_of('/')) + "/config_param_dump.golden");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class ConfigParamDump : public ntsim_test::SimTest {
protected:
    ConfigParamDump()
    {
        std::memset(static_cast<void*>(&ext), 0, sizeof(ext));
        std::memset(static_cast<void*>(&paras), 0, sizeof(paras));
        ext.CurrentPara = &paras;
    }
    fdx ext;
    Device_Parameters paras;
};

TEST_F(ConfigParamDump, TextMatchesTheGoldenFile)
{
    // Byte n of the record holds (n & 0xFF) | 0x80: every field prints its own offset, and
    // every signed byte is negative.
    auto* bytes = reinterpret_cast<UCHAR*>(&paras);
    for (ULONG i = 0; i < sizeof(paras); ++i) {
        bytes[i] = static_cast<UCHAR>((i & 0xFF) | 0x80);
    }
    const std::string golden = golden_text();
    ASSERT_FALSE(golden.empty());
    std::vector<char> buffer(TAV_PARAS_STRING_SIZE, '\xCC');
    run([&] {
        ULONG length = TAV_PARAS_STRING_SIZE;
        ASSERT_EQ(tav_dump_paras_as_string(&ext, buffer.data(), &length), STATUS_SUCCESS);
        EXPECT_EQ(length, golden.size() + 1);
    });
    EXPECT_EQ(std::string(buffer.data()), golden);
    for (size_t i = golden.size(); i < buffer.size(); ++i) {
        ASSERT_EQ(buffer[i], 0) << "byte " << i;
    }
}

TEST_F(ConfigParamDump, ZeroFieldsPrintAPlainZero)
{
    const std::string golden = golden_text();
    std::string expected;
    for (size_t at = 0; at < golden.size();) {
        const size_t eq = golden.find('=', at);
        const size_t nl = golden.find('\n', at);
        expected += golden.substr(at, eq - at) + "=0\n";
        at = nl + 1;
    }
    std::vector<char> buffer(TAV_PARAS_STRING_SIZE + 100, '\xCC');
    run([&] {
        ULONG length = static_cast<ULONG>(buffer.size());
        ASSERT_EQ(tav_dump_paras_as_string(&ext, buffer.data(), &length), STATUS_SUCCESS);
        EXPECT_EQ(length, expected.size() + 1);
    });
    EXPECT_EQ(std::string(buffer.data()), expected);
    EXPECT_EQ(buffer.back(), 0); // the whole buffer is zeroed, not only the smallest size
}

TEST_F(ConfigParamDump, MissingOrShortBufferIsRefusedUntouched)
{
    std::vector<char> buffer(TAV_PARAS_STRING_SIZE - 1, '\xCC');
    run([&] {
        ULONG length = TAV_PARAS_STRING_SIZE - 1;
        EXPECT_EQ(tav_dump_paras_as_string(&ext, buffer.data(), &length), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(length, TAV_PARAS_STRING_SIZE - 1);
        length = TAV_PARAS_STRING_SIZE;
        EXPECT_EQ(tav_dump_paras_as_string(&ext, nullptr, &length), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(length, TAV_PARAS_STRING_SIZE);
    });
    EXPECT_EQ(buffer.front(), '\xCC');
}

} // namespace
