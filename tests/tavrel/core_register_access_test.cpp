// The core's register port, PHY and configuration windows against the kc chip model,
// with port time-outs and read-back mismatches recorded in the failure ring and its dump.
#include <gtest/gtest.h>
#include <hwsim/kc/kc_function.h>
#include <hwsim/machine.h>
#include <hwsim/machine_builder.h>
#include <ntsim/hal_machine.h>
#include <support/sim_test.h>

#include "tavrel/core/cm.h"
#include "tavrel/core/cr.h"
#include "tavrel/core/cr_regs.h"
#include "tavrel/core/transport.h"

namespace {

class CoreRegisterAccess : public ntsim_test::SimTest {
protected:
    hwsim::Machine machine{kernel.scheduler()};
    hwsim::kc::KcFunction* fn = nullptr;

    CoreRegisterAccess()
    {
        hwsim::RootPort& port = hwsim::add_root_port(machine, 0x1C, 0, 1);
        fn = &hwsim::plug_below<hwsim::kc::KcFunction>(machine, port, 0, 0, hwsim::kc::ChipId::kc31,
                                                         kernel.scheduler(), machine.memory());
        ntsim::hal::attach(&machine);
    }
    ~CoreRegisterAccess() override { ntsim::hal::attach(nullptr); }

    // A chip context with a transport on the mapped window; every table slot empty.
    void with_cr(const std::function<void(cr*)>& body)
    {
        run([&] {
            PHYSICAL_ADDRESS bar0;
            bar0.QuadPart = machine.config_read(1, 0, 0, 0x10, 4) & ~0xFull;
            auto* window = static_cast<PUCHAR>(MmMapIoSpace(bar0, 0x1000, MmNonCached));
            ASSERT_NE(window, nullptr);
            cr* c = cr_alloc(0);
            transport* tr = transport_alloc(sizeof(tr_pcie_extra));
            ASSERT_NE(c, nullptr);
            ASSERT_NE(tr, nullptr);
            c->tr = tr;
            tr_pcie(tr)->reg_base = window;
            body(c);
            transport_release(tr);
            cr_release(c);
            MmUnmapIoSpace(window, 0x1000);
        });
    }
};

TEST_F(CoreRegisterAccess, PortWritesAndReadsChipRegisters)
{
    with_cr([&](cr* c) {
        EXPECT_EQ(cr_wr_reg(c, 0xFE8F, 0xFF, 0x5A), 0);
        UCHAR v = 0;
        EXPECT_EQ(cr_rd_reg(c, 0xFE8F, &v), 0);
        EXPECT_EQ(v, 0x5A);
        EXPECT_EQ(fn->chip().reg_read(0xFE8F, hwsim::kc::Access::port_read), 0x5A);
        EXPECT_EQ(c->trace_ring.position, 0);
    });
}

// The read-back is compared under the mask: the register's other bits keep their value and
// the write succeeds; a bit under the mask that does not take the value (here a read-only
// state register) makes the write fail with 1 and leaves a failure location.
TEST_F(CoreRegisterAccess, ReadBackIsComparedUnderTheMask)
{
    with_cr([&](cr* c) {
        EXPECT_EQ(cr_wr_reg(c, 0xFE8F, 0xFF, 0x80), 0);
        EXPECT_EQ(cr_wr_reg(c, 0xFE8F, 0x03, 0x01), 0) << "bit 7 outside the mask made the write fail";
        EXPECT_EQ(fn->chip().reg_read(0xFE8F, hwsim::kc::Access::port_read), 0x81);
        EXPECT_EQ(cr_wr_reg(c, 0xFE8F, 0x03, 0x81), 0) << "the value's bits outside the mask are not written";
        EXPECT_EQ(c->trace_ring.position, 0);

        EXPECT_EQ(cr_wr_reg(c, 0xFDB6, 0x01, 0x01), CR_FAIL_STEP);
        EXPECT_EQ(c->trace_ring.position, 1);
        EXPECT_STREQ(c->trace_ring.entry[0].function, "cr_common_wr_reg");
        EXPECT_STREQ(c->trace_ring.entry[0].file, "cr_regs.cpp");
        EXPECT_EQ(c->tr->hw_err, 0);
    });
}

TEST_F(CoreRegisterAccess, StuckPortTimesOutAndMarksTheTransport)
{
    with_cr([&](cr* c) {
        fn->chip().set_port_stuck(true);
        UCHAR v = 0xEE;
        EXPECT_EQ(cr_rd_reg(c, 0xFD50, &v), CR_PORT_TIMEOUT);
        EXPECT_EQ(v, 0);
        EXPECT_EQ(cr_wr_reg(c, 0xFD50, 0xFF, 1), CR_PORT_TIMEOUT);
        EXPECT_EQ(c->tr->hw_err, 1);

        UCHAR dump[TRACE_MSG_DUMP_SIZE] = {};
        trace_msg(c, dump, 1);
        EXPECT_EQ(dump[3], 2); // two failures, newest first
        EXPECT_STREQ(reinterpret_cast<char*>(dump + 4 + 2), "cr_common_wr_reg");
        EXPECT_STREQ(reinterpret_cast<char*>(dump + 4 + TRACE_MSG_DUMP_ENTRY + 2), "cr_common_rd_reg");
        trace_msg(c, dump, 0);
        EXPECT_EQ(dump[3], 0); // cleared
        fn->chip().set_port_stuck(false);
    });
}

TEST_F(CoreRegisterAccess, ConfigurationWindowAndSequences)
{
    with_cr([&](cr* c) {
        ULONG vid = 0;
        EXPECT_EQ(cr_rd_cfg32(c, 0x00, &vid), 0);
        EXPECT_EQ(vid, ULONG(fn->peek_config(0x00, 4)));

        // A byte write changes only its byte.
        const ULONG before = ULONG(fn->peek_config(0x70 + 8, 4));
        EXPECT_EQ(cr_wr_cfg8(c, 0x70 + 8, UCHAR(before ^ 0x10)), 0);
        EXPECT_EQ(ULONG(fn->peek_config(0x70 + 8, 4)), before ^ 0x10);

        // A sequence from 0x102 of 4 bytes spans the dwords at 0x100 and 0x104.
        UCHAR seq[4] = {};
        EXPECT_EQ(cr_rd_cfg_seq(c, 0x102, seq, 4), 0);
        const uint64_t lo = fn->peek_config(0x100, 4), hi = fn->peek_config(0x104, 4);
        const uint64_t both = lo | hi << 32;
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(seq[i], UCHAR(both >> (8 * (2 + i)))) << i;

        // No byte enabled: nothing is written.
        EXPECT_EQ(cr_wr_cfg32(c, 0x70 + 8, 0, 0xFFFFFFFF), 0);
        EXPECT_EQ(ULONG(fn->peek_config(0x70 + 8, 4)), before ^ 0x10);

        // A window that cannot be worked (the port is stuck) fails the access instead of
        // handing out a dword that was never read.
        fn->chip().set_port_stuck(true);
        ULONG value = 0xEEEEEEEE;
        EXPECT_EQ(cr_rd_cfg32(c, 0x00, &value), CR_FAIL_STEP);
        EXPECT_EQ(value, 0u);
        EXPECT_EQ(cr_wr_cfg32(c, 0x70 + 8, 0xFF, 0), CR_FAIL_STEP);
        EXPECT_EQ(cr_rd_cfg_seq(c, 0x102, seq, 4), CR_FAIL_STEP);
        fn->chip().set_port_stuck(false);
        EXPECT_EQ(ULONG(fn->peek_config(0x70 + 8, 4)), before ^ 0x10);
    });
}

// The maximum read request size is raised only on an Intel processor.
TEST_F(CoreRegisterAccess, MaxReadRequestSizeRaisedOnlyOnIntel)
{
    run([&] {
        EXPECT_EQ(cr_check_set_max_read_req_size(), 1);
        kernel.set_cpu_vendor("AuthenticAMD");
        EXPECT_EQ(cr_check_set_max_read_req_size(), 0);
    });
}

TEST_F(CoreRegisterAccess, PhyWindowRoundTrip)
{
    with_cr([&](cr* c) {
        EXPECT_EQ(cr_wr_phy16(c, 0x1E, 0x78EB), 0);
        EXPECT_EQ(fn->chip().phy(0x1E), 0x78EB);
        USHORT v = 0;
        EXPECT_EQ(cr_update_phy16(c, 0x1E, USHORT(~0x0200), 0x0200), 0);
        EXPECT_EQ(cr_rd_phy16(c, 0x1E, &v), 0);
        EXPECT_EQ(v, 0x7AEB);

        // A stuck port fails the window's poll at once.
        fn->chip().set_port_stuck(true);
        EXPECT_EQ(cr_rd_phy16(c, 0x1E, &v), CR_FAIL_STEP);
        EXPECT_EQ(cr_wr_phy16(c, 0x1E, 0), CR_FAIL_STEP);
        fn->chip().set_port_stuck(false);
    });
}

// A register of the configuration paths whose port read never completes (the port is
// busy for that read only): every path reports the failure instead of answering with the
// zero of the failed read, and nothing is derived from it.
TEST_F(CoreRegisterAccess, ConfigurationPathsReportAStalledRead)
{
    struct Case {
        const char* path;
        USHORT stalled;
        std::function<int(cr*)> access;
    };
    const Case cases[] = {
        {"PHY low data byte", REG_PHY_DATA0, [](cr* c) { USHORT v = 0; return cr_rd_phy16(c, 0x1E, &v); }},
        {"PHY high data byte", USHORT(REG_PHY_DATA0 + 1), [](cr* c) { USHORT v = 0; return cr_rd_phy16(c, 0x1E, &v); }},
        {"host image read", 0xE00D, [](cr* c) { UCHAR b[2] = {}; return cr_rd_sd40_cfg(c, 0x0C, b, 2); }},
        {"host image update", 0xE028, [](cr* c) { return cr_update_sd40_cfg(c, 0x28, 0x3F, 0); }},
        {"indirect wait", USHORT(REG_CFG_DATA0 + 3), [](cr* c) { return wait_cfg_indirect_done(c, 0); }},
        {"autoload entry", REG_CFG_DATA0, [](cr* c) { return cr_save_cfg_to_autoload(c, 0xFF10, 0x09, 0); }},
    };
    with_cr([&](cr* c) {
        auto& chip = fn->chip();
        chip.regs().poke(0xE028, 0xC1);
        for (const Case& k : cases) {
            chip.regs().poke(0xFF13, 0);
            EXPECT_EQ(k.access(c), 0) << k.path << ": fails without a stall";
            chip.set_port_read_stall(k.stalled);
            const int position = c->trace_ring.position;
            EXPECT_GT(k.access(c), 0) << k.path;
            EXPECT_GT(c->trace_ring.position, position) << k.path << ": no failure location";
            chip.set_port_read_stall(0);
        }
        // The image byte of the failed update keeps its value; the autoload entry whose
        // byte was not read is void (kind 0), not a configuration entry loading a zero.
        EXPECT_EQ(chip.regs().peek(0xE028), 0x01);
        EXPECT_EQ(chip.regs().peek(0xFF13) >> 6, 0);
    });
}

// A port that fails the writes of the host image fails the write at its first byte.
TEST_F(CoreRegisterAccess, HostImageWriteReportsAStuckPort)
{
    with_cr([&](cr* c) {
        const UCHAR bytes[2] = {0x12, 0x34};
        EXPECT_EQ(cr_wr_sd40_cfg(c, 0x30, bytes, 2), 0);
        EXPECT_EQ(fn->chip().regs().peek(0xE031), 0x34);
        fn->chip().set_port_stuck(true);
        EXPECT_EQ(cr_wr_sd40_cfg(c, 0x30, bytes, 2), CR_PORT_TIMEOUT);
        fn->chip().set_port_stuck(false);
    });
}

} // namespace
