// The Memory Stick SCSI commands through the child disk: format with its progress through
// the polling thread and mode page 0x20, the information command, the MagicGate relay,
// and the reset's fall-backs.
#include <hwsim/cards/faults.h>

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
    // REPORT KEY (0xA4) or SEND KEY (0xA3) of an ICV sector.
    static std::vector<UCHAR> icv(UCHAR op, UCHAR sector)
    {
        return std::vector<UCHAR>{op, 0, 0, 0, 0, sector, 0, 0xBE, 0x04, 0x04, UCHAR(op == 0xA4 ? 0x36 : 0x37), 0};
    }
    // The host's challenge, then its right response: the card is authenticated.
    void authenticate()
    {
        std::vector<UCHAR> host = {0, 10, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
        ASSERT_EQ(out({0xA3, 0, 0, 0, 0, 0, 0, 0xBE, 0, 12, 0x33, 0}, &host).srb_status & 0x3F, SRB_STATUS_SUCCESS);
        std::vector<UCHAR> rsp(12, 0);
        ms().mg_response_for(ms().mg_sent().data(), rsp.data() + 4);
        ASSERT_EQ(out({0xA3, 0, 0, 0, 0, 0, 0, 0xBE, 0, 12, 0x35, 0}, &rsp).srb_status & 0x3F, SRB_STATUS_SUCCESS);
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

// The ICV formats name their sector in CDB byte 5: a write lands in that sector and a read
// gives it back while its neighbours keep their own bytes; sector 32 is refused. An ICV
// write the card refuses before authentication answers "key not established" when data
// byte 1 has bit 6 or 7 set, and a write error otherwise.
TEST_F(MsCommands, MagicGateIcvSectorsAndTheirSense)
{
    run_ms({}, profile("ms-pro"), [&] {
        auto read_icv = [&](UCHAR sector) {
            std::vector<UCHAR> back;
            EXPECT_EQ(in(icv(0xA4, sector), &back, 1028).srb_status & 0x3F, SRB_STATUS_SUCCESS) << int(sector);
            return back.size() == 1028 ? std::vector<UCHAR>(back.begin() + 4, back.end()) : back;
        };
        const std::vector<UCHAR> before_8 = read_icv(8), before_10 = read_icv(10);
        ASSERT_EQ(before_8.size(), 1024u);
        EXPECT_NE(before_8, before_10);

        struct refused {
            UCHAR byte1;
            UCHAR key, asc, ascq;
        };
        for (const refused& r : {refused{0x80, 0x05, 0x6F, 0x02}, refused{0x40, 0x05, 0x6F, 0x02},
                                 refused{0x3F, 0x03, 0x0C, 0x00}}) {
            std::vector<UCHAR> data(1028, 0x11);
            data[5] = r.byte1;
            const ntsim_test::SrbResult w = out(icv(0xA3, 9), &data);
            EXPECT_NE(w.srb_status & 0x3F, SRB_STATUS_SUCCESS) << int(r.byte1);
            ASSERT_GT(w.sense.size(), 13u);
            EXPECT_EQ(w.sense[2] & 0x0F, r.key) << int(r.byte1);
            EXPECT_EQ(w.sense[12], r.asc) << int(r.byte1);
            EXPECT_EQ(w.sense[13], r.ascq) << int(r.byte1);
        }

        authenticate();
        std::vector<UCHAR> data(1028);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = UCHAR(i * 13 + 5);
        std::vector<UCHAR> sent = data;
        ASSERT_EQ(out(icv(0xA3, 9), &sent).srb_status & 0x3F, SRB_STATUS_SUCCESS);
        EXPECT_EQ(read_icv(9), std::vector<UCHAR>(data.begin() + 4, data.end()));
        EXPECT_EQ(read_icv(8), before_8);
        EXPECT_EQ(read_icv(10), before_10);

        std::vector<UCHAR> bad;
        EXPECT_NE(in(icv(0xA4, 32), &bad, 1028).srb_status & 0x3F, SRB_STATUS_SUCCESS);
    });
}

// Once the card is authenticated, an ICV write the card refuses (its page write ends with
// ERR) is a write error whatever data byte 1 says: "key not established" belongs to a
// write refused before authentication. The sector keeps what it had.
TEST_F(MsCommands, AuthenticatedIcvWriteRefusedIsAWriteError)
{
    run_ms({}, profile("ms-pro"), [&] {
        std::vector<UCHAR> before;
        ASSERT_EQ(in(icv(0xA4, 12), &before, 1028).srb_status & 0x3F, SRB_STATUS_SUCCESS);
        authenticate();
        for (UCHAR byte1 : {UCHAR(0x80), UCHAR(0x40), UCHAR(0x00)}) {
            {
                std::lock_guard<std::recursive_mutex> guard(function().lock());
                hwsim::cards::Fault f;
                f.kind = hwsim::cards::FaultKind::CardError;
                f.command = hwsim::cards::tpc::kWriteLongData;
                ms().faults().add(f);
            }
            std::vector<UCHAR> data(1028, 0x5C);
            data[5] = byte1;
            const ntsim_test::SrbResult w = out(icv(0xA3, 12), &data);
            EXPECT_NE(w.srb_status & 0x3F, SRB_STATUS_SUCCESS) << int(byte1);
            ASSERT_GT(w.sense.size(), 13u);
            EXPECT_EQ(w.sense[2] & 0x0F, 0x03) << int(byte1);
            EXPECT_EQ(w.sense[12], 0x0C) << "write error, " << int(byte1);
            EXPECT_EQ(w.sense[13], 0x00) << int(byte1);
            std::vector<UCHAR> back;
            ASSERT_EQ(in(icv(0xA4, 12), &back, 1028).srb_status & 0x3F, SRB_STATUS_SUCCESS);
            EXPECT_EQ(std::vector<UCHAR>(back.begin() + 4, back.begin() + 516),
                      std::vector<UCHAR>(before.begin() + 4, before.begin() + 516))
                << "the refused first page left the sector alone";
        }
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
