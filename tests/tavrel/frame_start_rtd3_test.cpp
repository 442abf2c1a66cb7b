// START tells the PCI bus driver whether the reader may be put into D3cold, from the
// runtime-D3 value of the reader's parameters.
#include <gtest/gtest.h>

#include <ntsim/pnp_pci.h>

#include "frame_fixture.h"

namespace {

struct Rtd3StartCase {
    const char* name;
    ULONG rtd3_enable; // the registry's "RTD3Enable"
    bool d3cold_allowed;
};

class FrameStartRtd3 : public frame_test::ReaderFixture, public ::testing::WithParamInterface<Rtd3StartCase> {};

INSTANTIATE_TEST_SUITE_P(Modes, FrameStartRtd3,
                         ::testing::Values(Rtd3StartCase{"off", 0, false},
                                           Rtd3StartCase{"as_the_platform_allows", 1, true},
                                           Rtd3StartCase{"force_hot", 2, false},
                                           Rtd3StartCase{"force_cold", 3, true}),
                         [](const ::testing::TestParamInfo<Rtd3StartCase>& info) { return std::string(info.param.name); });

TEST_P(FrameStartRtd3, TellsTheBusDriverAtStart)
{
    const hwsim::kc::ChipId chip = hwsim::kc::ChipId::kc31;
    plug(&chip);
    with_driver([&] {
        set_parameters(frame_test::dword_line("RTD3Enable", GetParam().rtd3_enable));
        ASSERT_EQ(start_reader(), STATUS_SUCCESS);
        ntsim::pnp::PciFunction record;
        ASSERT_TRUE(ntsim::pnp::pci_record(pdo(), &record));
        EXPECT_EQ(record.d3cold_allowed, GetParam().d3cold_allowed);
    });
}

} // namespace
