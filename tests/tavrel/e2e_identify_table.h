// The identification table shared by the chips' tests: for a chip and a built-in card,
// the mode the driver settles in, the bus the card sees (clock, width, signalling), the
// capacity it reports, and a sector written and read back through the disk. Each chip's
// test file instantiates the check over its own table of cases.
#pragma once

#include "e2e_sd_fixture.h"

namespace e2e_identify {

struct identify_case {
    const char* name;
    hwsim::kc::ChipId chip;
    const char* card;
    ULONG mode;      // sd_type bits 0x7F01
    uint32_t bus_hz; // the card's clock
    unsigned width;
    hwsim::cards::Voltage signalling;
    const char* parameters = ""; // registry lines of the chip's key
    int ic_version = -1;         // the chip's IC version; -1: the model's own
};

inline void PrintTo(const identify_case& c, std::ostream* os) { *os << c.name; }

inline std::string case_name(const ::testing::TestParamInfo<identify_case>& info) { return info.param.name; }

class IdentifyTest : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<identify_case> {
protected:
    void check_mode_bus_capacity_and_data()
    {
        const identify_case& c = GetParam();
        reader_test::ReaderSetup setup;
        setup.chip = c.chip;
        setup.card = c.card;
        setup.parameters = c.parameters;
        if (c.ic_version >= 0)
            setup.firmware = [this, v = uint8_t(c.ic_version)](hwsim::Machine&) { function().chip().set_ic_version(v); };
        run_sd(setup, [&] {
            EXPECT_EQ(sd()->sd_type & 0x7F01, c.mode);
            const hwsim::cards::BusConditions bus = card().conditions();
            EXPECT_EQ(bus.clock_hz, c.bus_hz);
            EXPECT_EQ(bus.width, c.width);
            EXPECT_EQ(bus.signalling, c.signalling);
            EXPECT_EQ(ULONGLONG(sd_record()->capacity), card().profile().capacity() / reader_test::BLOCK);

            const ULONG last = ULONG(std::min<ULONGLONG>(sd_record()->capacity, 0xFFFFFFFFull) - 1);
            const std::vector<UCHAR> data = pattern(reader_test::BLOCK, 5);
            ASSERT_EQ(write(last, data).srb_status, SRB_STATUS_SUCCESS);
            EXPECT_EQ(card_bytes(last, reader_test::BLOCK), data);
            std::vector<UCHAR> got;
            ASSERT_EQ(read(last, 1, &got).srb_status, SRB_STATUS_SUCCESS);
            EXPECT_EQ(got, data);
        });
    }
};

} // namespace e2e_identify
