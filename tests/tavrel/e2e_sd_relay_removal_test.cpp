// A card pulled while it is busy after a relayed command (the lock command's programming,
// a CSD program): the status poll that waits for the transfer state notices at once, the
// request fails with the card gone, and the io thread is free for the next request.
#include "e2e_sd_relay_fixture.h"

namespace e2e_sd {
namespace {

using namespace relay;
using hwsim::cards::Fault;
using hwsim::cards::FaultKind;

struct BusyRemoval {
    const char* name;
    bool csd_program; // else CMD42 setting a password
};

const BusyRemoval busy_removals[] = {
    {"LockCommand", false},
    {"CsdProgram", true},
};

class E2eSdRelayBusyRemoval : public E2eSdRelay, public ::testing::WithParamInterface<BusyRemoval> {};

TEST_P(E2eSdRelayBusyRemoval, EndsAtOnce)
{
    const BusyRemoval& c = GetParam();
    run_sd({}, [&] {
        ntsim_test::UserCaller admin({.administrator = true});
        ASSERT_EQ(admin.open(disk()->link()), STATUS_SUCCESS);
        Bytes csd;
        if (c.csd_program) {
            const Spt r = spt(admin, {0xF0, 0x10, 0x70, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SCSI_IOCTL_DATA_IN, 16);
            ASSERT_TRUE(r.good());
            csd = r.data;
            csd[14] |= 0x10;
        } else {
            ASSERT_TRUE(mode(admin, true).good());
        }
        // The first status poll after the busy command meets an empty slot.
        Fault removal;
        removal.kind = FaultKind::Removal;
        removal.command = 13;
        card().faults().add(removal);
        const ULONGLONG began = KeQueryInterruptTime();
        const Spt r = c.csd_program
                          ? spt(admin, {0xF0, 0x10, 0x71, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SCSI_IOCTL_DATA_OUT, 16, csd)
                          : write_relay(admin, 0, 42, 0, lock_block(0x01, Bytes{'p', 'w'}));
        const ULONGLONG took_ms = (KeQueryInterruptTime() - began) / 10000;
        EXPECT_FALSE(r.good());
        EXPECT_LT(took_ms, 5000u) << "the wait ends with the card, not after the erase time-out";
        // The reader serves the next request: the slot is empty.
        EXPECT_NE(test_unit_ready().srb_status, SRB_STATUS_SUCCESS);
    });
}

INSTANTIATE_TEST_SUITE_P(Relay, E2eSdRelayBusyRemoval, ::testing::ValuesIn(busy_removals),
                         [](const auto& i) { return std::string(i.param.name); });

} // namespace
} // namespace e2e_sd
