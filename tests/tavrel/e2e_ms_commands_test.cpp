// The Memory Stick SCSI commands through the child disk: format with its progress through
// the polling thread and mode page 0x20, the information command, the MagicGate relay,
// and the reset's fall-backs.
#include "e2e_ms_fixture.h"

namespace {

using e2e_ms::MsReaderTest;
using hwsim::kc::ChipId;

class MsCommands : public MsReaderTest {
protected:
    ntsim_test::SrbResult in(const std::vector<UCHAR>& cdb, std::vector<UCHAR>* data, ULONG length)
    {
        return disk()->execute(cdb, SRB_FLAGS_DATA_IN, data, length);
    }
    ntsim_test::SrbResult out(const std::vector<UCHAR>& cdb, std::vector<UCHAR>* data)
    {
        return disk()->execute(cdb, SRB_FLAGS_DATA_OUT, data, ULONG(data->size()));
    }
    static reader_test::ReaderSetup formatter(bool on)
    {
        reader_test::ReaderSetup s;
        s.parameters = on ? "\"EnableMsProFormat\"=dword:00000001\n" : "";
        return s;
    }
};

const std::vector<UCHAR> kFormat = {0xFA, 0, 0xA0, 'M', 'S', 'F', 'M', 'T', 0x01, 0, 0, 0};

TEST_F(MsCommands, FormatRunsWithProgressAndErasesTheCard)
{
    hwsim::cards::MsProfile p = profile("ms-pro");
    // Steps farther apart than the engine's ready time-out: the progress read waits for the
    // next step's INT only in format-progress mode.
    p.format_step_time = 450000000;
    p.total_blocks = 256; // 8 MiB: the erase stays quick
    run_ms(formatter(true), p, [&] {
        const std::vector<UCHAR> data = pattern(4096, 9);
        ASSERT_EQ(write(64, data).srb_status, SRB_STATUS_SUCCESS);
        std::vector<UCHAR> none;
        ASSERT_EQ(disk()->execute(kFormat, SRB_FLAGS_NO_DATA_TRANSFER, nullptr, 0).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(ms_block_of()->format_state, MS_FORMAT_RUNNING);
        // The polling thread follows the format to its end.
        for (int i = 0; i < 50 && ms_block_of()->format_state == MS_FORMAT_RUNNING; i++)
            tav_delay_ms(100);
        EXPECT_EQ(ms_block_of()->format_state, MS_FORMAT_IDLE);
        EXPECT_EQ(ms_block_of()->format_running, 0u);
        EXPECT_EQ(ms_bytes(64, 4096), std::vector<UCHAR>(4096, 0));
        // Mode page 0x20: medium type PRO, the system information behind the header.
        std::vector<UCHAR> page;
        ASSERT_EQ(in({0x5A, 0, 0x20, 0, 0, 0, 0, 0, 255, 0}, &page, 255).srb_status, SRB_STATUS_SUCCESS);
        ASSERT_GE(page.size(), 108u);
        EXPECT_EQ(page[1], 0x6A);
        EXPECT_EQ(page[2], 0x20);
        EXPECT_EQ(page[8], 0x20);
        EXPECT_EQ(page[11], 0xC0);
        EXPECT_EQ(page[12], 0x02); // class code
    });
}

// A card whose format keeps asking for progress reads while its progress stands still: the
// polling thread gives the format up as failed after a minute without progress instead of
// reading on for days, and the disk answers again.
TEST_F(MsCommands, FormatWhoseProgressStandsStillIsGivenUp)
{
    hwsim::cards::MsProfile p = profile("ms-pro");
    p.format_steps = 100;
    p.format_step_time = 1000000000; // a progress read asked for every second
    p.total_blocks = 256;
    run_ms(formatter(true), p, [&] {
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            ms().stall_format_at(3);
        }
        ASSERT_EQ(disk()->execute(kFormat, SRB_FLAGS_NO_DATA_TRANSFER, nullptr, 0).srb_status, SRB_STATUS_SUCCESS);
        const ULONGLONG started = cr_now_ms();
        EXPECT_TRUE(wait_for([&] { return ms_block_of()->format_state != MS_FORMAT_RUNNING; }, 120000));
        EXPECT_EQ(ms_block_of()->format_state, MS_FORMAT_FAILED);
        EXPECT_EQ(ms_block_of()->format_running, 0u);
        EXPECT_LT(cr_now_ms() - started, 70000u);
    });
}

TEST_F(MsCommands, FormatNeedsTheFormatterSetting)
{
    run_ms(formatter(false), profile("ms-pro"), [&] {
        const ntsim_test::SrbResult r = disk()->execute(kFormat, SRB_FLAGS_NO_DATA_TRANSFER, nullptr, 0);
        EXPECT_NE(r.srb_status & 0x3F, SRB_STATUS_SUCCESS);
        EXPECT_EQ(stats().ex_set_cmds, 0u);
    });
}

TEST_F(MsCommands, InformationRepliesNeverPassTheBuffer)
{
    const hwsim::cards::MsProfile p = profile("ms-pro");
    run_ms(formatter(true), p, [&] {
        const struct {
            UCHAR id;
            ULONG length;
            size_t want;
        } cases[] = {{0x15, 255, 60}, {0x10, 255, 108}, {0x10, 32, 32}};
        for (const auto& c : cases) {
            std::vector<UCHAR> reply;
            const ntsim_test::SrbResult r = in({0xFA, 0, 0xB0, c.id, 'M', 'S', 'I', 'F', 0, 0, 0, 0}, &reply, c.length);
            ASSERT_EQ(r.srb_status & 0x3F, SRB_STATUS_SUCCESS) << int(c.id);
            EXPECT_EQ(r.transferred, c.want);
        }
        std::vector<UCHAR> reply;
        EXPECT_NE(in({0xFA, 0, 0xB0, 0x13, 'M', 'S', 'I', 'F', 0, 0, 0, 0}, &reply, 255).srb_status & 0x3F,
                  SRB_STATUS_SUCCESS);
    });
}

TEST_F(MsCommands, MagicGateExchangeMovesEveryByte)
{
    run_ms({}, profile("ms-pro"), [&] {
        auto report = [](UCHAR format, USHORT len) {
            return std::vector<UCHAR>{0xA4, 0, 0, 0, 0, 0, 0, 0xBE, UCHAR(len >> 8), UCHAR(len), format, 0};
        };
        auto send = [](UCHAR format, USHORT len) {
            return std::vector<UCHAR>{0xA3, 0, 0, 0, 0, 0, 0, 0xBE, UCHAR(len >> 8), UCHAR(len), format, 0};
        };
        std::vector<UCHAR> host = {0, 10, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
        ASSERT_EQ(out(send(0x33, 12), &host).srb_status & 0x3F, SRB_STATUS_SUCCESS);
        const std::vector<UCHAR> challenge = ms().mg_sent();
        EXPECT_EQ(std::vector<UCHAR>(ms().mg_received().begin(), ms().mg_received().begin() + 8),
                  std::vector<UCHAR>(host.begin() + 4, host.end()));
        std::vector<UCHAR> rc;
        ASSERT_EQ(in(report(0x34, 36), &rc, 36).srb_status & 0x3F, SRB_STATUS_SUCCESS);
        ASSERT_EQ(rc.size(), 36u);
        EXPECT_EQ(std::vector<UCHAR>(rc.begin() + 4, rc.begin() + 20),
                  std::vector<UCHAR>(challenge.begin(), challenge.begin() + 16));
        EXPECT_EQ(std::vector<UCHAR>(rc.begin() + 20, rc.end()),
                  std::vector<UCHAR>(ms().mg_sent().begin(), ms().mg_sent().begin() + 16));
        std::vector<UCHAR> rsp(12, 0);
        ms().mg_response_for(challenge.data(), rsp.data() + 4);
        ASSERT_EQ(out(send(0x35, 12), &rsp).srb_status & 0x3F, SRB_STATUS_SUCCESS);
        EXPECT_TRUE(ms().mg_authenticated());
        std::vector<UCHAR> ekb;
        ASSERT_EQ(in(report(0x32, 1052), &ekb, 1052).srb_status & 0x3F, SRB_STATUS_SUCCESS);
        EXPECT_EQ(std::vector<UCHAR>(ekb.begin() + 4, ekb.end()),
                  std::vector<UCHAR>(ms().mg_sent().begin(), ms().mg_sent().begin() + 1048));
        std::vector<UCHAR> bad;
        std::vector<UCHAR> wrong_class = report(0x34, 36);
        wrong_class[7] = 0xBD;
        EXPECT_NE(in(wrong_class, &bad, 36).srb_status & 0x3F, SRB_STATUS_SUCCESS);
        EXPECT_NE(in(report(0x34, 20), &bad, 20).srb_status & 0x3F, SRB_STATUS_SUCCESS);
    });
}

TEST_F(MsCommands, EightBitSwitchFailingRerunsOnFourBits)
{
    hwsim::cards::MsProfile p = profile("ms-pro-hg");
    p.bus8_broken = true;
    run_ms({}, p, [&] {
        EXPECT_EQ(ms_record()->interface_byte, 0x10);
        EXPECT_EQ(ms_block_of()->ms_type & MS_TYPE_8BIT, 0);
        std::vector<UCHAR> back;
        const std::vector<UCHAR> data = pattern(8 * 512, 4);
        ASSERT_EQ(write(8, data).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(read(8, 8, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, data);
    });
}

TEST_F(MsCommands, CardOfTheWrongTypeIsRefused)
{
    hwsim::cards::MsProfile p = profile("ms-pro");
    p.type = 2;
    run_ms({}, p, [&] { EXPECT_FALSE(ms_record()->flags & CARD_READY); }, false);
}

} // namespace
