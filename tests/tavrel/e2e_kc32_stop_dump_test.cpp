// kc32's own stop after a failed batch on a started reader: the engine states, the host
// registers, both engines stopped, the chip's register groups read byte by byte (and traced
// with the lowest address in the most significant byte), the command queue's new-task
// flags only while command queueing runs over ADMA3, then the engine and ring buffer
// reset. The read that met the failure is retried and completes.
#include <string>

#include "e2e_sd_fixture.h"
#include "memlog_text.h"

#include "tavrel/core/cr_regs.h"
#include "tavrel/core/tr_pcie.h"
#include "tavrel/core/transport.h"
#include "tavrel/frame/trace.h"

namespace {

using hwsim::kc::Access;

constexpr USHORT ENGINE_RESET = 0xFEBF;
constexpr USHORT CQ_NEW_TASK = 0xFDC2; // four flag bytes, tasks 31-24 first

struct stop_case {
    const char* name;
    const char* card;
    const char* parameters;
    bool queue_flags; // command queueing over ADMA3 (its DMA fails; on the register road the batch
                      // does): the new-task flags are read and traced
};


void PrintTo(const stop_case& c, std::ostream* os) { *os << c.name; }

const stop_case cases[] = {
    {"RegisterRoad", "sdhc", "\"ADMA3Enable\"=dword:00000000\n", false},
    {"QueueingOverAdma3", "a2-sdr104", "\"SdCmdQueueRandEnable\"=dword:00000001\n\"SdCmdQueueSeqEnable\"=dword:00000001\n",
     true},
};

// One access of the journal, as the stop's order is checked.
struct step {
    Access access;
    ULONG addr;
    bool operator==(const step& o) const { return access == o.access && addr == o.addr; }
};

std::ostream& operator<<(std::ostream& os, const step& s) { return os << int(s.access) << ":" << std::hex << s.addr << std::dec; }

std::vector<step> expected_stop(bool queue_flags)
{
    std::vector<step> out = {{Access::port_read, 0xFDB5}, {Access::port_read, 0xFDB6}};
    // The register port's own traffic is left out (stop_since), so its dumped value with it.
    for (const ULONG host :
         {HOST_CMD_ADDR, HOST_CMD_CTRL, HOST_DATA_ADDR, HOST_DATA_CTRL, HOST_BIPR, HOST_BIER, HOST_TASK_LIST, HOST_TASK_CTRL})
        out.push_back({Access::host_read, host});
    out.push_back({Access::host_write, HOST_CMD_CTRL});
    out.push_back({Access::host_write, HOST_DATA_CTRL});
    for (ULONG a = 0xFEC3; a <= 0xFECD; a++)
        out.push_back({Access::port_read, a});
    for (ULONG a = 0xFE20; a <= 0xFE2F; a++)
        out.push_back({Access::port_read, a});
    for (ULONG a = 0xFDA0; a <= 0xFDB3; a++)
        out.push_back({Access::port_read, a});
    if (queue_flags)
        for (ULONG a = CQ_NEW_TASK; a < CQ_NEW_TASK + 4u; a++)
            out.push_back({Access::port_read, a});
    out.push_back({Access::port_write, ENGINE_RESET});
    out.push_back({Access::port_write, REG_RBCTL});
    return out;
}

class E2eKc32StopDump : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<stop_case> {
protected:
    // The accesses from the stop's first engine-state read through its ring-buffer reset.
    std::vector<step> stop_since(size_t from)
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        const auto& all = chip().journal().entries();
        std::vector<step> out;
        bool in_stop = false;
        for (size_t i = from; i < all.size(); i++) {
            const auto& e = all[i];
            if (!in_stop && !(e.access == Access::port_read && e.addr == 0xFDB5))
                continue;
            in_stop = true;
            const bool host = e.access == Access::host_read || e.access == Access::host_write;
            if (host ? e.addr == HOST_REG_PORT : e.access != Access::port_read && e.access != Access::port_write)
                continue;
            out.push_back({e.access, ULONG(e.addr)});
            if (e.access == Access::port_write && e.addr == REG_RBCTL)
                break;
        }
        return out;
    }
};

TEST_P(E2eKc32StopDump, GroupsTracedAndEnginesReset)
{
    const stop_case& c = GetParam();
    reader_test::ReaderSetup setup;
    setup.chip = hwsim::kc::ChipId::kc32;
    setup.card = c.card;
    setup.parameters = c.parameters;
    run_reader(setup, [&] {
        ASSERT_TRUE(wait_ready());
        MaskScope masks;
        dbg |= TAV_DBG_MEMLOG;
        dbgmem = TAV_DBG_CHIP;
        const std::vector<UCHAR> data = pattern(16 * reader_test::BLOCK, 4);
        fill_card(600, data);
        const size_t from = mark();
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            if (c.queue_flags)
                chip().set_dma_fault();
            else
                chip().set_batch_fault(hwsim::kc::Chip::BatchFault::fail);
        }
        std::vector<UCHAR> back;
        ASSERT_EQ(read(600, 16, &back).srb_status, SRB_STATUS_SUCCESS) << "retried after the stop";
        EXPECT_EQ(back, data);
        EXPECT_EQ(stop_since(from), expected_stop(c.queue_flags));

        const std::string log = memlog_text();
        for (const char* group : {"0xFEC3~C6: 0x", "0xFECB~CD: 0x", "0xFE20~23: 0x", "0xFDA0~A2: 0x", "0xFDB1~B3: 0x"})
            EXPECT_NE(log.find(group), std::string::npos) << group;
        EXPECT_EQ(log.find("CQ NEW TASK 31~24 FLAG: 0x") != std::string::npos, c.queue_flags);
        EXPECT_EQ(log.find("CQ NEW TASK 7~0 FLAG: 0x") != std::string::npos, c.queue_flags);
    });
}

INSTANTIATE_TEST_SUITE_P(Roads, E2eKc32StopDump, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<stop_case>& info) { return std::string(info.param.name); });

} // namespace
