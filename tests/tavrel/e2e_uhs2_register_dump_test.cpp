// A UHS-II CMD13 whose response arrives with a bad CRC is dumped twice: once as a failed
// CCMD, once as a failed SD-TRAN command. Each dump names every register of the UHS-II
// block, the received packet byte by byte, the link settings and the card's clock, select,
// power and pull controls, in that order between its two bracket lines, with the values
// the chip held; the card stays in use. kc51's removal poll (SD card detection kept alive
// in D3) sends the CMD13 over the awake link.
#include <cstdio>
#include <string>
#include <vector>

#include "e2e_sd_fixture.h"
#include "memlog_text.h"

#include "tavrel/core/cards/sd_modes.h"
#include "tavrel/frame/trace.h"

namespace {

constexpr const char* DUMP_BEGIN = "###Dump All Register!!!!";
constexpr const char* DUMP_END = "###Dump End!!!!";

// The text of each log line from `from` on (the time, processor and routine cut off).
std::vector<std::string> texts(const std::string& log, size_t from)
{
    std::vector<std::string> out;
    while (from < log.size()) {
        const size_t end = log.find('\n', from);
        const std::string line = log.substr(from, end - from);
        const size_t sep = line.find(" : ");
        out.push_back(sep == std::string::npos ? line : line.substr(sep + 3));
        if (end == std::string::npos)
            break;
        from = end + 1;
    }
    return out;
}

// The lines of the first dump after the line `after`, brackets included.
std::vector<std::string> dump_after(const std::vector<std::string>& lines, const std::string& after)
{
    size_t i = 0;
    while (i < lines.size() && lines[i] != after)
        i++;
    while (i < lines.size() && lines[i] != DUMP_BEGIN)
        i++;
    std::vector<std::string> out;
    for (; i < lines.size(); i++) {
        out.push_back(lines[i]);
        if (lines[i] == DUMP_END)
            break;
    }
    return out;
}

// What a dump must hold, line by line: each register's name (its value follows), the
// STATUS1 cause when there is one.
std::vector<std::string> expected_names(bool crc_error)
{
    std::vector<std::string> names = {DUMP_BEGIN, "SD40_TRAN", "SD40_CTRL", "SD40_STATUS0", "SD40_STATUS1"};
    if (crc_error)
        names.push_back("CRC error");
    for (const char* n : {"SD40_STATUS2", "SD40_STATUS3", "SD40_STATUS4", "SD40_Dummy0", "SD40_Dummy1", "SD40_MISC",
                          "SD40_TMOUT_0", "SD40_TMOUT_1", "SD40_ERR_ST", "SD40_ARG0", "SD40_ARG1", "SD40_ARG2",
                          "SD40_ARG3", "SD40_ST_REG_2"})
        names.push_back(n);
    for (unsigned addr = 0xEC17; addr <= 0xEC2A; addr++) {
        char at[16];
        std::snprintf(at, sizeof at, "(0x%04x)", addr);
        names.push_back(at);
    }
    for (const char* n : {"SD40_LINK_SETTING_2", "SD40_LINK_SETTING_3", "CARD_CLK_EN", "CARD_SELECT", "CLK_CTL",
                          "CARD_PWR_CTL", "CARD_PULL_CTL1", "CARD_PULL_CTL2", "CARD_PULL_CTL3", "CARD_PULL_CTL4"})
        names.push_back(n);
    names.push_back(DUMP_END);
    return names;
}

// The dump's lines matched to the names in order: a register line is "<name>: <value>",
// a received byte's line carries its address.
void expect_names(const std::vector<std::string>& dump, const std::vector<std::string>& names, const char* which)
{
    ASSERT_EQ(dump.size(), names.size()) << which;
    for (size_t i = 0; i < names.size(); i++) {
        const std::string& n = names[i];
        const bool is_register = n.rfind("SD40_", 0) == 0 || n.rfind("CARD_", 0) == 0 || n == "CLK_CTL";
        if (is_register)
            EXPECT_EQ(dump[i].rfind(n + ": 0x", 0), 0u) << which << " line " << i << ": " << dump[i];
        else if (n[0] == '(')
            EXPECT_NE(dump[i].find(n + ": 0x"), std::string::npos) << which << " line " << i << ": " << dump[i];
        else
            EXPECT_EQ(dump[i], n) << which << " line " << i;
    }
}

std::string value_of(const std::vector<std::string>& dump, const std::string& name)
{
    for (const std::string& line : dump)
        if (line.rfind(name + ": ", 0) == 0)
            return line.substr(name.size() + 2);
    return {};
}

class E2eUhs2RegisterDump : public e2e_sd::SdReaderTest {};

TEST_F(E2eUhs2RegisterDump, StruckSdTranCmd13IsDumpedWholeAndTheCardStaysInUse)
{
    reader_test::ReaderSetup setup;
    setup.chip = hwsim::kc::ChipId::kc51;
    setup.card = "uhs2-b";
    setup.parameters = "\"SDD3CDEnable\"=dword:1\n";
    run_sd(setup, [&] {
        ASSERT_TRUE(sd_is_uhs2(sd()->sd_type));
        MaskScope masks;
        dbg |= TAV_DBG_MEMLOG;
        dbgmem = TAV_DBG_SD | TAV_DBG_ERROR;
        write_and_read_back(600, 3, 16);
        const size_t from = size_t(tav_memlog->used);
        hwsim::cards::Fault crc;
        crc.kind = hwsim::cards::FaultKind::ResponseCrc;
        crc.command = 13;
        card().faults().add(crc);
        tav_delay_ms(2000);
        const std::vector<std::string> lines = texts(memlog_text(), from);

        // The CCMD's dump sees the error as the chip holds it: a transaction error with a
        // CRC cause, on the CMD13 that was sent.
        const std::vector<std::string> ccmd = dump_after(lines, "!SD40 CMD Fail !!!!");
        expect_names(ccmd, expected_names(true), "CCMD");
        EXPECT_EQ(value_of(ccmd, "SD40_STATUS1"), "0x10");
        EXPECT_EQ(std::stoul(value_of(ccmd, "SD40_TRAN"), nullptr, 16) & 0x10, 0x10u);
        EXPECT_EQ(value_of(ccmd, "SD40_ARG3"), "0x0d");
        // The SD-TRAN evaluation follows the CCMD's error clear: its dump finds the block clean.
        const std::vector<std::string> sdtran = dump_after(lines, "!SD40 SD-TRAN CMD Fail !");
        expect_names(sdtran, expected_names(false), "SD-TRAN");
        EXPECT_EQ(value_of(sdtran, "SD40_STATUS1"), "0x00");

        EXPECT_TRUE(sd_record()->flags & CARD_READY) << "one struck CMD13 is no removal";
        write_and_read_back(700, 4, 16);
    });
}

} // namespace
