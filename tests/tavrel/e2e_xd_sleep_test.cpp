// A system sleep of the test chip with an xD card seated: the card loses power with the
// reader, is found again by the chip's power-up and identified anew, and what was written
// before the sleep reads back byte for byte, whatever the card went through before it. A
// card taken out while the system sleeps is seen as gone after the wake.
#include <ntsim/power_host.h>

#include "e2e_xd_fixture.h"

namespace {

using e2e_xd::XdReaderTest;

enum class Before { io, reinserted, idle };
enum class Asleep { seated, removed };

struct SleepCase {
    PCSTR name;
    Before before;
    Asleep asleep;
};

const SleepCase sleep_cases[] = {
    {"WrittenThenSlept", Before::io, Asleep::seated},
    {"ReinsertedThenSlept", Before::reinserted, Asleep::seated},
    {"SleptWithoutIo", Before::idle, Asleep::seated},
    {"RemovedWhileAsleep", Before::io, Asleep::removed},
};

class XdSleep : public XdReaderTest, public ::testing::WithParamInterface<SleepCase> {};

TEST_P(XdSleep, CardComesBackWithItsData)
{
    const SleepCase& c = GetParam();
    run_xd(0x73, [&] {
        const std::vector<UCHAR> before = pattern(40 * 512, 1); // across a block boundary
        if (c.before != Before::idle) {
            ASSERT_EQ(write(20, before).srb_status, SRB_STATUS_SUCCESS) << failures();
        }
        if (c.before == Before::reinserted) {
            ASSERT_TRUE(reinsert()) << failures();
        }

        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
        EXPECT_FALSE(function().powered());
        if (c.asleep == Asleep::removed)
            remove_xd();
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);

        if (c.asleep == Asleep::removed) {
            EXPECT_TRUE(wait_for([&] { return !(xd_record()->flags & (CARD_READY | CARD_INSERTED)); }, 5000))
                << failures();
            EXPECT_NE(test_unit_ready().srb_status, SRB_STATUS_SUCCESS);
            insert_xd();
        }
        ASSERT_TRUE(wait_ready(8000)) << "the xD card never came back after the wake: " << failures();

        if (c.before != Before::idle) {
            std::vector<UCHAR> back;
            ASSERT_EQ(read(20, 40, &back).srb_status, SRB_STATUS_SUCCESS) << failures();
            EXPECT_EQ(back, before);
        }
        const std::vector<UCHAR> after = pattern(8 * 512, 2);
        ASSERT_EQ(write(100, after).srb_status, SRB_STATUS_SUCCESS) << failures();
        ASSERT_TRUE(reinsert()) << failures();
        std::vector<UCHAR> back;
        ASSERT_EQ(read(100, 8, &back).srb_status, SRB_STATUS_SUCCESS) << failures();
        EXPECT_EQ(back, after);
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, XdSleep, ::testing::ValuesIn(sleep_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
