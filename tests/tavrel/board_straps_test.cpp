// A laptop board's straps (hwsim/kc/board_straps.h) change only the permission for runtime
// D3: with them every kc chip starts with the options, card slots, LUN layout and parameter
// record of the desktop board, but runtime D3 enabled.
#include <cstddef>
#include <cstring>
#include <sstream>

#include <hwsim/kc/board_straps.h>

#include <gtest/gtest.h>

#include "tools/readersim/reader_setup.h"
#include "tools/readersim/session.h"
#include "tavrel/config/device_parameters.h"
#include "tavrel/core/cm.h"
#include "tavrel/core/cr.h"
#include "tavrel/frame/device_ext.h"

namespace {

using hwsim::kc::ChipId;

struct started {
    option options{};
    cr_set_group group{};
    Device_Parameters record{};
};

// Byte offsets where two copies of a record differ, for the failure message.
template <typename T> std::string differences(const T& a, const T& b)
{
    std::ostringstream out;
    const auto* x = reinterpret_cast<const unsigned char*>(&a);
    const auto* y = reinterpret_cast<const unsigned char*>(&b);
    for (size_t i = 0; i < sizeof(T); i++)
        if (x[i] != y[i])
            out << " 0x" << std::hex << i << ": " << unsigned(x[i]) << " vs " << unsigned(y[i]);
    return out.str();
}

struct strap_limit {
    ChipId chip;
    UCHAR option::*field;
    UCHAR desktop, laptop;
};

const strap_limit strap_limits[] = {
    {ChipId::kc61b, &option::ssc_depth_sd_hs, 1, 3},
    {ChipId::kc42, &option::force_host_aspm_val, 2, 3},
    {ChipId::kc42a, &option::force_host_aspm_val, 2, 3},
    {ChipId::kc51, &option::force_host_aspm_val, 2, 3},
    {ChipId::kc42a, &option::sd30_clk_drive_sel_3v3, 0x94, 0x96},
    {ChipId::kc42a, &option::sd30_cmd_drive_sel_3v3, 0x94, 0x96},
    {ChipId::kc42a, &option::sd30_dat_drive_sel_3v3, 0x94, 0x96},
    {ChipId::kc51, &option::lun_mode, 0, 1},
};

// Starts the reader with an SD card on a desktop or a laptop board and keeps what it set up.
started start(ChipId chip, bool laptop)
{
    readersim::Options options;
    options.chip = hwsim::kc::profile(chip).name;
    options.machine = laptop ? "laptop" : "desktop";
    readersim::ReaderSetup setup;
    std::string error, notice;
    EXPECT_TRUE(readersim::make_reader_setup(options, &setup, &error, &notice)) << error;
    started s;
    readersim::Session session(std::move(setup));
    EXPECT_TRUE(session.run([&] {
        std::string why;
        ASSERT_TRUE(session.wait_ready(&why)) << why;
        s.options = session.core()->option;
        s.group = session.core()->cm->group;
        s.record = *session.reader()->CurrentPara;
    }));
    return s;
}

class BoardStraps : public ::testing::TestWithParam<ChipId> {};

TEST_P(BoardStraps, LaptopStrapsChangeOnlyRuntimeD3)
{
    started desktop = start(GetParam(), false);
    started laptop = start(GetParam(), true);
    EXPECT_EQ(desktop.record.rtd3_en, 0);
    EXPECT_EQ(laptop.record.rtd3_en, 1);
    laptop.record.rtd3_en = desktop.record.rtd3_en;
    laptop.options.rtd3_en = desktop.options.rtd3_en;
    // The defaults no strap expresses take the nearest strapped value (board_straps.cpp).
    for (const strap_limit& l : strap_limits) {
        if (l.chip != GetParam())
            continue;
        EXPECT_EQ(desktop.options.*l.field, l.desktop);
        EXPECT_EQ(laptop.options.*l.field, l.laptop);
        laptop.options.*l.field = desktop.options.*l.field;
    }
    EXPECT_EQ(std::memcmp(&desktop.options, &laptop.options, sizeof(option)), 0)
        << "options differ at" << differences(desktop.options, laptop.options);
    EXPECT_EQ(std::memcmp(&desktop.record, &laptop.record, sizeof(Device_Parameters)), 0)
        << "parameters differ at" << differences(desktop.record, laptop.record);
    EXPECT_EQ(desktop.group.lun_mode, laptop.group.lun_mode);
    EXPECT_EQ(desktop.group.card_mask, laptop.group.card_mask);
    EXPECT_EQ(desktop.group.lun_map, laptop.group.lun_map);
    EXPECT_EQ(desktop.group.capability, laptop.group.capability);
}

INSTANTIATE_TEST_SUITE_P(Chips, BoardStraps,
                         ::testing::Values(ChipId::kc61b, ChipId::kc31, ChipId::kc31a, ChipId::kc32, ChipId::kc53,
                                           ChipId::kc41, ChipId::kc41a, ChipId::kc42, ChipId::kc42a, ChipId::kc51),
                         [](const ::testing::TestParamInfo<ChipId>& info) {
                             return std::string(hwsim::kc::profile(info.param).name);
                         });

} // namespace
