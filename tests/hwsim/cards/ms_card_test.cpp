// The Memory Stick PRO-family card model at the TPC level, driven by a bare host.
#include <gtest/gtest.h>

#include <vector>

#include "hwsim/cards/ms_card.h"
#include "hwsim/cards/ms_legacy_card.h"
#include "hwsim/manual_scheduler.h"

namespace {

using namespace hwsim::cards;
using hwsim::Nanoseconds;

// Returns a copy that tests may alter before building a card. An unknown name is reported as a
// failure but does not stop the test.
MsProfile builtin(const char* name)
{
    MsProfile p;
    EXPECT_TRUE(builtin_ms_profile(name, &p)) << name;
    return p;
}

// A host that runs TPCs one after another and lets the clock follow them.
struct MsHost {
    // The clock must stay declared before the card: members are built in this order, and the
    // card's constructor is handed the clock.
    hwsim::ManualScheduler clock;
    MsCard card;

    // Powers the card, starts the serial clock at 20 MHz and lets the startup time pass, so the
    // first TPC of a test meets a card that has finished starting.
    explicit MsHost(MsProfile p) : card(std::move(p), clock)
    {
        card.set_power(true);
        card.set_clock(20000000);
        clock.advance_by(card.profile().startup_time);
    }

    // Runs one TPC and moves the clock past both its bus time and its INT time, so the next TPC
    // finds the card's work done. An INT that will not come (kForever) adds nothing, or the clock
    // would leap. The buffer is read or filled depending on the TPC.
    MsResult tpc(uint8_t code, std::vector<uint8_t>* data)
    {
        const MsResult r = card.run_tpc(code, data->data(), data->size());
        clock.advance_by(r.bus_time + (r.int_time == kForever ? 0 : r.int_time));
        return r;
    }
    // For TPCs that send data: the buffer is a temporary, so whatever a read put into it would be
    // lost.
    MsResult tpc(uint8_t code, std::vector<uint8_t> data) { return tpc(code, &data); }
    // Asks for INT over the bus as a host does, so bus width, clock and faults affect it. Tests
    // that want the register itself use card.int_reg().
    uint8_t get_int()
    {
        std::vector<uint8_t> b(1);
        tpc(tpc::kGetInt, &b);
        return b[0];
    }
    // The arguments are read start, read count, write start and write count. Later kReadReg and
    // kWriteReg TPCs carry no address of their own and work on this window.
    void window(uint8_t rs, uint8_t rc, uint8_t ws, uint8_t wc) { tpc(tpc::kSetRwRegAdrs, {rs, rc, ws, wc}); }
    // Switches both ends. The register write must go out on the old width, and only then does the
    // host's side change; the other way round the write itself would be garbled. It leaves a
    // window that reads six registers from 0x02 and writes one at 0x10.
    void bus(uint8_t sysparam, unsigned width)
    {
        window(0x02, 6, 0x10, 1);
        tpc(tpc::kWriteReg, {sysparam});
        card.set_bus_width(width);
    }
    // Count and address go out high byte first: count 2 at sector 100 is sent as 00 02, 00 00 00
    // 64 after the command byte. The TPC's status is dropped, so callers look at INT for the
    // outcome.
    void ex_cmd(uint8_t cmd, uint16_t count, uint32_t addr)
    {
        tpc(tpc::kExSetCmd, {cmd, uint8_t(count >> 8), uint8_t(count), uint8_t(addr >> 24), uint8_t(addr >> 16),
                             uint8_t(addr >> 8), uint8_t(addr)});
    }
};

TEST(MsCard, StartupOutcomesShowInIntAfterTheStartupTime)
{
    // In INT, 0x80 is the end of the command, 0x40 an error and 0x01 a command not accepted; the
    // read-only start shows all three as 0xC1.
    const struct {
        MsStartup startup;
        uint8_t want;
    } cases[] = {{MsStartup::Ok, 0x80}, {MsStartup::ReadOnly, 0xC1}, {MsStartup::Failed, 0xC0}};
    for (const auto& c : cases) {
        MsProfile p = builtin("ms-pro");
        p.startup = c.startup;
        // MsHost would already let the startup time pass in its constructor, so the card is built
        // by hand to see INT at 0 before that.
        hwsim::ManualScheduler clock;
        MsCard card(p, clock);
        card.set_power(true);
        card.set_clock(20000000);
        EXPECT_EQ(card.int_reg(), 0);
        clock.advance_by(p.startup_time);
        EXPECT_EQ(card.int_reg(), c.want);
    }
}

TEST(MsCard, IdentificationRegistersAndBusSwitch)
{
    MsHost h(builtin("ms-pro-hg"));
    h.window(0x02, 6, 0x10, 1);
    std::vector<uint8_t> regs(6);
    ASSERT_EQ(h.tpc(tpc::kReadReg, &regs).status, MsStatus::Ok);
    // The window starts at register 0x02, so the 0x01 and 0x07 are registers 0x04 and 0x05.
    EXPECT_EQ(regs, (std::vector<uint8_t>{0x00, 0x00, 0x01, 0x07, 0x00, 0x00}));
    // Still serial: a TPC on four lines garbles; after the switch only four lines work.
    h.card.set_bus_width(4);
    EXPECT_EQ(h.tpc(tpc::kReadReg, &regs).status, MsStatus::CrcError);
    // The host goes back to one line first, because the register write inside bus() must reach a
    // card that is still serial.
    h.card.set_bus_width(1);
    h.bus(0x00, 4);
    EXPECT_EQ(h.card.width(), 4u);
    EXPECT_EQ(h.tpc(tpc::kReadReg, &regs).status, MsStatus::Ok);
    h.bus(0x40, 8);
    EXPECT_EQ(h.card.width(), 8u);
    EXPECT_EQ(h.get_int(), 0x80);
    // A PRO card without the 8-bit bus stays on four lines.
    MsHost pro(builtin("ms-pro"));
    pro.bus(0x00, 4);
    // Asks the card for eight lines while the host keeps four; the card's width must not move.
    pro.bus(0x40, 4);
    EXPECT_EQ(pro.card.width(), 4u);
}

// Each bus takes its own highest clock and no more: serial 20 MHz, four lines 40 MHz, the
// PRO-HG eight lines 60 MHz; a TPC above it arrives with a bad CRC, one at it works. The
// legacy card's serial and 4-bit buses follow the same limits.
TEST(MsCard, EachBusRefusesAClockAboveItsMaximum)
{
    // One row is a card, the system parameter that selects the bus, the resulting width and the
    // highest clock that must still work.
    const struct {
        const char* card;
        uint8_t sysparam; // 0xFF: stay serial
        unsigned width;
        uint32_t limit_hz;
    } cases[] = {
        {"ms-pro", 0xFF, 1, 20000000},    {"ms-pro", 0x00, 4, 40000000}, {"ms-pro-hg", 0xFF, 1, 20000000},
        {"ms-pro-hg", 0x00, 4, 40000000}, {"ms-pro-hg", 0x40, 8, 60000000}, {"ms-xc", 0x40, 8, 60000000},
    };
    for (const auto& c : cases) {
        MsHost h(builtin(c.card));
        if (c.sysparam != 0xFF)
            h.bus(c.sysparam, c.width);
        ASSERT_EQ(h.card.width(), c.width) << c.card;
        std::vector<uint8_t> regs(6);
        // The bus switch and the window are done at the 20 MHz set by MsHost, which suits each
        // width. Only then is the clock raised, first to the limit itself and then 1 MHz above it,
        // so that the read alone is judged.
        h.window(0x02, 6, 0x10, 1);
        h.card.set_clock(c.limit_hz);
        EXPECT_EQ(h.tpc(tpc::kReadReg, &regs).status, MsStatus::Ok) << c.card << " " << c.width;
        h.card.set_clock(c.limit_hz + 1'000'000);
        EXPECT_EQ(h.tpc(tpc::kReadReg, &regs).status, MsStatus::CrcError) << c.card << " " << c.width;
    }
    for (const unsigned width : {1u, 4u}) {
        hwsim::ManualScheduler clock;
        MsLegacyProfile p;
        ASSERT_TRUE(builtin_ms_legacy_profile("ms-legacy", &p));
        MsLegacyCard legacy(p, clock);
        legacy.set_power(true);
        const uint32_t limit = width == 1 ? 20000000 : 40000000;
        legacy.set_clock(20000000); // the switch to four lines goes out serially
        if (width == 4) {
            // The legacy card is driven without MsHost, so the window and the parameter byte are
            // sent by hand. Here 0x88 selects four lines, where the PRO cards take 0x00.
            std::vector<uint8_t> window{0x02, 6, 0x10, 1}, sysparam{0x88};
            legacy.run_tpc(tpc::kSetRwRegAdrs, window.data(), window.size());
            legacy.run_tpc(tpc::kWriteReg, sysparam.data(), sysparam.size());
            legacy.set_bus_width(4);
        }
        ASSERT_EQ(legacy.bus_width(), width);
        legacy.set_clock(limit);
        std::vector<uint8_t> regs(6);
        EXPECT_EQ(legacy.run_tpc(tpc::kReadReg, regs.data(), regs.size()).status, MsStatus::Ok) << width;
        legacy.set_clock(limit + 1'000'000);
        EXPECT_EQ(legacy.run_tpc(tpc::kReadReg, regs.data(), regs.size()).status, MsStatus::CrcError) << width;
    }
}

TEST(MsCard, AttributeAreaCarriesSystemInformationAndModelName)
{
    for (const char* name : {"ms-pro", "ms-xc"}) {
        const MsProfile p = builtin(name);
        MsHost h(p);
        h.window(0x02, 2, 0x10, 7);
        // kSetCmd brings no parameters, so they are put into registers 0x10 to 0x16 beforehand:
        // 0x80 keeps the bus serial, 0x0040 is a count of 64 pages, and the address is 0. Together
        // that is 64 * 512 = 32768 bytes.
        h.tpc(tpc::kWriteReg, {0x80, 0x00, 0x40, 0, 0, 0, 0});
        h.tpc(tpc::kSetCmd, {mscmd::kReadAttribute});
        EXPECT_EQ(h.card.int_reg(), msint::kBreq);
        std::vector<uint8_t> area;
        for (int i = 0; i < 64; i++) {
            std::vector<uint8_t> page(512);
            ASSERT_EQ(h.tpc(tpc::kReadLongData, &page).status, MsStatus::Ok);
            area.insert(area.end(), page.begin(), page.end());
        }
        // INT asks for data (BREQ) while pages are left and turns to CED once the last of the 64
        // has been read.
        EXPECT_EQ(h.card.int_reg(), msint::kCed);
        EXPECT_EQ(area, p.attribute_area());
        EXPECT_EQ(area[0], 0xA5);
        EXPECT_EQ(area[24], p.kind == MsKind::Xc ? 0x13 : 0x10);
        // The model name begins at byte 0x200; only as many bytes as the name has are compared, so
        // padding after it does not matter.
        EXPECT_EQ(std::string(area.begin() + 0x200, area.begin() + 0x200 + int(p.model_name.size())), p.model_name);
    }
}

TEST(MsCard, DataCommandsMoveSectorsAndEndWithCed)
{
    MsHost h(builtin("ms-pro"));
    h.bus(0x00, 4);
    std::vector<uint8_t> page(512, 0x5C);
    // Two sectors from 100 fill sectors 100 and 101. The first page must leave INT at BREQ and the
    // second at CED; the read of sector 101 then shows that the address moved on by one.
    h.ex_cmd(mscmd::kWriteData, 2, 100);
    EXPECT_EQ(h.tpc(tpc::kWriteLongData, &page).status, MsStatus::Ok);
    EXPECT_EQ(h.card.int_reg(), msint::kBreq);
    EXPECT_EQ(h.tpc(tpc::kWriteLongData, &page).status, MsStatus::Ok);
    EXPECT_EQ(h.card.int_reg(), msint::kCed);
    // Data beyond the count get no handshake.
    EXPECT_EQ(h.tpc(tpc::kWriteLongData, &page).status, MsStatus::Timeout);
    EXPECT_EQ(h.card.stats().violations, 1u);
    h.ex_cmd(mscmd::kReadData, 1, 101);
    std::vector<uint8_t> got(512);
    EXPECT_EQ(h.tpc(tpc::kReadLongData, &got).status, MsStatus::Ok);
    EXPECT_EQ(got, page);
    // Past the end, or a 2K command off its 4-sector grid: CMDNK.
    h.ex_cmd(mscmd::kReadData, 2, uint32_t(h.card.profile().capacity_sectors() - 1));
    // The first of the two sectors exists and the second does not. The command is refused as a
    // whole before any data moves.
    EXPECT_EQ(h.card.int_reg(), msint::kCed | msint::kCmdnk);
    h.ex_cmd(mscmd::kRead2k, 4, 2);
    EXPECT_EQ(h.card.int_reg(), msint::kCed | msint::kCmdnk);
    // An open read stopped halfway.
    h.ex_cmd(mscmd::kRead2k, 8, 100);
    std::vector<uint8_t> unit(2048);
    EXPECT_EQ(h.tpc(tpc::kRead2k, &unit).status, MsStatus::Ok);
    EXPECT_EQ(std::vector<uint8_t>(unit.begin() + 512, unit.begin() + 1024), page);
    EXPECT_EQ(h.card.int_reg(), msint::kBreq);
    h.tpc(tpc::kSetCmd, {mscmd::kStop});
    EXPECT_EQ(h.card.int_reg(), msint::kCed);
}

TEST(MsCard, ReadOnlyCardsRefuseWritesWithErr)
{
    // Either register alone makes the card read-only, so each gets its own profile. The refusal
    // shows right after the command, with no data phase.
    MsProfile by_class = builtin("ms-pro");
    by_class.class_reg = 2;
    MsProfile by_type = builtin("ms-pro");
    by_type.device_type = 1;
    for (const MsProfile& p : {by_class, by_type}) {
        MsHost h(p);
        h.bus(0x00, 4);
        h.ex_cmd(mscmd::kWriteData, 1, 0);
        EXPECT_EQ(h.card.int_reg(), msint::kCed | msint::kErr);
        h.ex_cmd(mscmd::kFormat, 1, 0);
        EXPECT_EQ(h.card.int_reg(), msint::kCed | msint::kErr);
    }
}

// A page takes the longer of the bus time and the card's page time: the card works
// on the next page while the bus moves this one.
TEST(MsCard, SequentialPagesRunAtTheLowerOfBusAndCardRate)
{
    for (const uint8_t cmd : {mscmd::kReadData, mscmd::kWriteData}) {
        MsHost h(builtin("ms-pro"));
        // At 40 MHz on four lines, 512 bytes take 1024 clocks, or 25.6 us, plus whatever the TPC
        // adds around them.
        h.bus(0x00, 4);
        h.card.set_clock(40000000);
        const uint16_t pages = 64;
        h.ex_cmd(cmd, pages, 0);
        // The clock is read after the command, whose INT time has already passed. A first page
        // fetched in that time costs only its bus time, so the average over 64 pages may fall
        // slightly below the card's page time; hence the 5% allowed below and 10% above.
        const Nanoseconds start = h.clock.now();
        std::vector<uint8_t> page(512);
        for (int i = 0; i < pages; i++)
            ASSERT_EQ(h.tpc(cmd == mscmd::kReadData ? tpc::kReadLongData : tpc::kWriteLongData, &page).status,
                      MsStatus::Ok);
        const Nanoseconds per_page = (h.clock.now() - start) / pages;
        const Nanoseconds card = cmd == mscmd::kReadData ? h.card.profile().page_read : h.card.profile().page_write;
        EXPECT_GE(per_page, card - card / 20);
        EXPECT_LE(per_page, card + card / 10);
    }
}

// A host that starts the next page without waiting for the data request:
// the card holds the bus until the page is read from flash, and says how
// long apart from the bus's own time.
TEST(MsCard, NextPageBeforeItsDataRequestWaitsForTheFlash)
{
    MsHost h(builtin("ms-pro"));
    h.bus(0x00, 4);
    h.card.set_clock(40000000);
    h.ex_cmd(mscmd::kReadData, 2, 0);
    std::vector<uint8_t> page(512);
    // Calls the card directly, because MsHost::tpc would also wait out the INT time and so hide
    // the delay this test is after.
    const MsResult first = h.card.run_tpc(tpc::kReadLongData, page.data(), page.size());
    h.clock.advance_by(first.bus_time);
    const MsResult second = h.card.run_tpc(tpc::kReadLongData, page.data(), page.size());
    EXPECT_EQ(first.ready_time, 0u);
    ASSERT_LT(first.bus_time, h.card.profile().page_read) << "the bus outruns the flash";
    // The card starts on the second page when the first begins to move. If a page took 100 us to
    // read and 30 us to transfer, the second TPC would wait 70 us and hold the bus for 100 us in
    // all.
    EXPECT_EQ(second.ready_time, h.card.profile().page_read - first.bus_time);
    EXPECT_EQ(second.bus_time, first.bus_time + second.ready_time);
}

TEST(MsCard, FormatReportsProgressAndEnds)
{
    MsProfile p = builtin("ms-pro");
    // 0 lets the format run to its end; 2 makes it fail.
    for (const uint32_t fail_at : {0u, 2u}) {
        MsHost h(p);
        h.card.fail_format_at(fail_at);
        h.bus(0x00, 4);
        std::vector<uint8_t> w(512, 1);
        // Sector 7 gets non-zero data first, so that the zeros found later must come from the
        // format.
        h.ex_cmd(mscmd::kWriteData, 1, 7);
        h.tpc(tpc::kWriteLongData, &w);
        h.ex_cmd(mscmd::kFormat, 1, 0);
        EXPECT_EQ(h.card.int_reg(), msint::kBreq);
        std::vector<uint8_t> prog(32);
        h.clock.advance_by(p.format_step_time);
        h.tpc(tpc::kReadShortData, &prog);
        // The progress block holds the total and then the current step, each with its low byte
        // last: bytes 3 and 7. After one step time the current step is 1. Only the low byte is
        // compared, so the profile's step count has to fit in one byte.
        EXPECT_EQ(prog[3], p.format_steps);
        EXPECT_EQ(prog[7], 1);
        // Another full round of step times is more than the remaining steps need, so the format is
        // over in both runs.
        h.clock.advance_by(p.format_step_time * p.format_steps);
        EXPECT_EQ(h.card.int_reg(), fail_at ? msint::kCed | msint::kErr : msint::kCed);
        // The buffer starts as 9s, so a media read that filled nothing would be noticed. The
        // failed format must have wiped the sector as well.
        std::vector<uint8_t> r(512, 9);
        h.card.media().read(7 * 512, r.data(), r.size());
        EXPECT_EQ(r, std::vector<uint8_t>(512, 0));
    }
    // The quick format ends at once.
    MsHost h(p);
    h.bus(0x00, 4);
    h.ex_cmd(mscmd::kFormat, 0, 0);
    EXPECT_EQ(h.card.int_reg(), msint::kCed);
}

TEST(MsCard, XcPowerClassUpToWhatTheCardOffers)
{
    for (const uint8_t c : {1, 2, 3}) {
        MsHost h(builtin("ms-xc"));
        h.bus(0x00, 4);
        // The write window starts at 0x11, past the system parameter, so the chosen bus stays as
        // it is. The class travels in register 0x12, the low byte of the count.
        h.window(0x02, 2, 0x11, 6);
        h.tpc(tpc::kWriteReg, {0x00, c, 0, 0, 0, 0});
        h.tpc(tpc::kSetCmd, {mscmd::kPowerClass});
        // Classes 1 and 2 are granted. Class 3 ends in an error and leaves the card in class 0,
        // not in the nearest class it could offer.
        EXPECT_EQ(h.card.int_reg(), c <= 2 ? msint::kCed : msint::kCed | msint::kErr) << int(c);
        EXPECT_EQ(h.card.power_class(), c <= 2 ? c : 0u) << int(c) << ": the class the card runs in";
        h.card.set_power(false);
        h.card.set_power(true);
        EXPECT_EQ(h.card.power_class(), 0u) << int(c) << ": class 0 again from power-up";
    }
}

TEST(MsCard, MagicGateToyExchange)
{
    MsHost h(builtin("ms-pro"));
    h.bus(0x00, 4);
    // An ICV write before the response step is refused.
    h.ex_cmd(mscmd::kMgSetIcv, 0, 3);
    EXPECT_EQ(h.card.int_reg(), msint::kCed | msint::kErr);
    // The steps depend on each other: the card gives its challenge, takes the host's, and then
    // accepts a response worked out from its own challenge. Only after that are ICV commands
    // allowed.
    h.ex_cmd(mscmd::kMgChallenge, 0, 0);
    std::vector<uint8_t> chg(32);
    h.tpc(tpc::kReadShortData, &chg);
    EXPECT_EQ(chg, h.card.mg_sent());
    std::vector<uint8_t> host(32, 0);
    for (int i = 0; i < 8; i++)
        host[i] = uint8_t(0xA0 + i);
    h.ex_cmd(mscmd::kMgHostChallenge, 0, 0);
    h.tpc(tpc::kWriteShortData, &host);
    EXPECT_EQ(h.card.mg_received(), host);
    // A wrong response, then the right one.
    h.ex_cmd(mscmd::kMgResponse, 0, 0);
    h.tpc(tpc::kWriteShortData, std::vector<uint8_t>(32, 0));
    EXPECT_EQ(h.card.int_reg(), msint::kCed | msint::kErr);
    std::vector<uint8_t> rsp(32, 0);
    // The response is computed from the challenge read earlier; the failed attempt does not force
    // a new one.
    h.card.mg_response_for(chg.data(), rsp.data());
    h.ex_cmd(mscmd::kMgResponse, 0, 0);
    h.tpc(tpc::kWriteShortData, &rsp);
    EXPECT_EQ(h.card.int_reg(), msint::kCed);
    EXPECT_TRUE(h.card.mg_authenticated());
    std::vector<uint8_t> icv(512);
    h.ex_cmd(mscmd::kMgSetIcv, 0, 3);
    for (int i = 0; i < 2; i++) {
        // The two pages differ by 3 in each byte, so mixing them up would show.
        for (int j = 0; j < 512; j++)
            icv[j] = uint8_t(i * 3 + j);
        EXPECT_EQ(h.tpc(tpc::kWriteLongData, &icv).status, MsStatus::Ok);
    }
    EXPECT_EQ(h.card.int_reg(), msint::kCed);
    h.ex_cmd(mscmd::kMgGetIcv, 0, 3);
    std::vector<uint8_t> back(512);
    // Both reads use the same buffer, and icv still holds the second page written, so the
    // comparison is between second pages.
    h.tpc(tpc::kReadLongData, &back);
    h.tpc(tpc::kReadLongData, &back);
    EXPECT_EQ(back, icv);
}

TEST(MsCard, InjectedFaults)
{
    // 0x80 after a fault is the INT left over from startup: the struck command changed nothing.
    // The 3 ms busy row also ends at 0x80, because the host's clock moves past those 3 ms, while
    // an endless busy adds no time and INT stays 0.
    const struct {
        FaultKind kind;
        Nanoseconds busy;
        MsStatus status;
        uint8_t int_after;
        Nanoseconds int_time; // of the struck TPC
    } cases[] = {
        {FaultKind::ResponseCrc, kForever, MsStatus::CrcError, 0x80, 0},
        {FaultKind::NoResponse, kForever, MsStatus::Timeout, 0x80, kForever},
        {FaultKind::CommandNotAcknowledged, kForever, MsStatus::Ok, 0x81, 0},
        {FaultKind::CardError, kForever, MsStatus::Ok, 0xC0, 0},
        {FaultKind::Busy, kForever, MsStatus::Ok, 0x00, kForever},
        {FaultKind::Busy, 3000000, MsStatus::Ok, 0x80, 3000000},
        {FaultKind::Removal, kForever, MsStatus::Timeout, 0x00, kForever},
        {FaultKind::PowerLoss, kForever, MsStatus::Timeout, 0x00, kForever},
    };
    for (const auto& c : cases) {
        MsHost h(builtin("ms-pro"));
        h.bus(0x00, 4);
        h.card.faults().add(Fault{.kind = c.kind, .command = tpc::kExSetCmd, .busy = c.busy});
        std::vector<uint8_t> cmd = {mscmd::kReadData, 0, 1, 0, 0, 0, 0};
        const MsResult r = h.tpc(tpc::kExSetCmd, &cmd);
        EXPECT_EQ(r.status, c.status) << int(c.kind);
        EXPECT_EQ(r.int_time, c.int_time) << int(c.kind);
        EXPECT_EQ(h.card.stats().ex_set_cmds, 0u) << "the struck command never runs";
        EXPECT_EQ(h.card.int_reg(), c.int_after) << int(c.kind);
    }
    // Power lost after the third TPC: silent until the host powers the slot again.
    MsHost h(builtin("ms-pro"));
    // The first two TPCs are answered; the third is already lost, and the fourth shows that the
    // card stays silent.
    h.card.lose_power_after(3);
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(h.get_int(), 0x80);
    std::vector<uint8_t> b(1);
    EXPECT_EQ(h.tpc(tpc::kGetInt, &b).status, MsStatus::Timeout);
    EXPECT_EQ(h.tpc(tpc::kGetInt, &b).status, MsStatus::Timeout);
    h.card.set_power(false);
    h.card.set_power(true);
    // After power returns the startup time has to pass again before INT shows 0x80.
    h.clock.advance_by(h.card.profile().startup_time);
    EXPECT_EQ(h.get_int(), 0x80);
}

} // namespace
