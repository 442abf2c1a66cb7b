// Device control from user callers: SCSI pass-through (buffered, direct, with
// a faulting buffer), the storage property query, the SFFDISK device command
// and the vendor codes of the function device, each with its refusals.
#include <cstring>

#include <hwsim/cards/cprm.h>
#include <orlune/frame/ioctl_vendor.h>
#include <support/scsi_pass_through.h>
#include <support/user_caller.h>

#include "pq_sd_fixture.h"
#include "pq_sffdisk.h"
#include "pq_vendor_request.h"

namespace {

using ntsim_test::UserBuffer;
using ntsim_test::UserCaller;

// The room for sense data between header and data. It is reserved even when a request asks for a
// sense length of 0, so the data offset depends only on the header type.
constexpr ULONG SENSE = 32;

// The helpers build raw requests, and the tests send them through a simulated user process.
// Results are then compared with the card model and its command log, not only with what the driver
// reports.
class PqIoctl : public pq_test::PqSdTest {
protected:
    // A pass-through header for a 10-byte CDB, the sense behind the header and,
    // for the buffered form, the data behind the sense.
    template <typename H>
    static std::vector<UCHAR> request(std::vector<UCHAR> cdb, UCHAR data_in, ULONG length, UCHAR sense_length,
                                      void (*where)(H*, ULONG))
    {
        // The two header types say where the data is in different ways, an offset in one and a
        // pointer in the other, so the caller's function fills in that field. It receives the
        // first offset behind the sense area. As a plain function pointer it accepts only lambdas
        // without captures.
        H h = ntsim_test::pass_through_header<H>(cdb, data_in, length, sense_length);
        where(&h, sizeof(H) + SENSE);
        std::vector<UCHAR> bytes(sizeof(H) + SENSE, 0);
        std::memcpy(bytes.data(), &h, sizeof(h));
        return bytes;
    }
    static std::vector<UCHAR> rw10(UCHAR op, ULONG lba, USHORT blocks)
    {
        // SCSI sends numbers most significant byte first: the block address fills bytes 2 to 5 and
        // the block count bytes 7 and 8. Block 40 therefore gives 0, 0, 0, 40.
        return {op, 0, UCHAR(lba >> 24), UCHAR(lba >> 16), UCHAR(lba >> 8), UCHAR(lba), 0, UCHAR(blocks >> 8),
                UCHAR(blocks), 0};
    }
    using SdCommand = pq_test::SdCommand;
    using SdAnswer = pq_test::SdAnswer;
    static constexpr ULONG SFF_AT = pq_test::SFF_AT;
    static SdAnswer sffdisk(UserCaller& app, const SdCommand& c, const std::vector<UCHAR>& data = {})
    {
        return pq_test::sffdisk(app, c, data);
    }
    std::u16string fdo_link()
    {
        // Length counts bytes, so half of it is the number of characters, and giving it explicitly
        // avoids relying on a terminator. The name lives in the device record, so this needs a
        // running device and has to be called again after a restart.
        return std::u16string(reinterpret_cast<const char16_t*>(pdx()->ifSymLinkName.Buffer),
                              pdx()->ifSymLinkName.Length / 2);
    }
};

TEST_F(PqIoctl, PassThroughBufferedAndDirect)
{
    plug(hwsim::pq::kPq20);
    hwsim::cards::SdCard* card = make_card("sdhc");
    reader->insert_sd(card);
    run([&] {
        ntsim_test::StandInDisk* disk = start_disk();
        ASSERT_NE(disk, nullptr);
        const std::vector<UCHAR> block = pattern(1, 21);
        // The block goes straight into the card's memory at byte 40 * 512 = 20480, past the
        // driver, so the read below is checked against data the driver never handled.
        card->media().write(uint64_t(40) * 512, block.data(), block.size());
        // The caller is not an administrator, yet the pass-through requests below are expected to
        // work, unlike the vendor codes tested later.
        UserCaller app({.is_32bit = true, .administrator = false});
        ASSERT_EQ(app.open(disk->link()), STATUS_SUCCESS);

        // Buffered READ(10) of one block: the data behind the sense.
        std::vector<UCHAR> bytes = request<SCSI_PASS_THROUGH>(rw10(0x28, 40, 1), SCSI_IOCTL_DATA_IN, 512, SENSE,
                                                              [](SCSI_PASS_THROUGH* h, ULONG at) { h->DataBufferOffset = at; });
        // Taken before the resize, this is the end of header plus sense and the place where the
        // 512 data bytes begin. It matches the offset that request() passed to the lambda.
        const ULONG data_at = ULONG(bytes.size());
        bytes.resize(data_at + 512);
        {
            UserBuffer in(bytes.size(), app.process()), out(bytes.size(), app.process());
            in.fill(bytes);
            ULONG_PTR got = 0;
            EXPECT_EQ(app.ioctl(IOCTL_SCSI_PASS_THROUGH, in, out, &got), STATUS_SUCCESS);
            // In the buffered form the data travels in the same buffer as the header, so the
            // returned length covers header, sense and data together.
            EXPECT_EQ(got, data_at + 512);
            const std::vector<UCHAR> back = out.bytes(bytes.size());
            // Byte 2 is ScsiStatus, which follows the 16-bit Length in both pass-through headers.
            EXPECT_EQ(back[2], SCSISTAT_GOOD);
            EXPECT_EQ(std::vector<UCHAR>(back.begin() + data_at, back.end()), block);
        }
        // Data area outside the buffer: refused before anything is sent.
        {
            std::vector<UCHAR> bad = bytes;
            // In 32 bits this offset plus 512 wraps round to 0x100, which lies inside the buffer.
            // A range check that simply adds the two would let it through.
            reinterpret_cast<SCSI_PASS_THROUGH*>(bad.data())->DataBufferOffset = 0xFFFFFF00;
            UserBuffer in(bad.size(), app.process()), out(bad.size(), app.process());
            in.fill(bad);
            EXPECT_EQ(app.ioctl(IOCTL_SCSI_PASS_THROUGH, in, out, nullptr), STATUS_INVALID_PARAMETER);
        }

        // Direct: the caller's buffer; a faulting buffer is refused; a failing
        // command answers CHECK CONDITION with its sense; a refusal without
        // sense data keeps its failing status.
        struct Case {
            const char* name;
            std::vector<UCHAR> cdb;
            UCHAR sense_length;
            // How many of the buffer's 512 bytes can be reached. With 100 the start is valid and
            // the fault comes only further in, so looking at the first byte alone would not find
            // it.
            size_t accessible;
            NTSTATUS status;
            UCHAR scsi_status, key, asc;
        };
        // Blocks count from 0, so the capacity itself is the first address past the end. The last
        // two rows send that same command: with sense room the request succeeds and carries CHECK
        // CONDITION, without it the request itself fails, since the caller could not learn the
        // reason otherwise.
        const Case cases[] = {
            {"read", rw10(0x28, 40, 1), SENSE, 512, STATUS_SUCCESS, SCSISTAT_GOOD, 0, 0},
            {"faulting buffer", rw10(0x28, 40, 1), SENSE, 100, STATUS_ACCESS_VIOLATION, 0, 0, 0},
            {"past the end", rw10(0x28, pdx()->media_card.capacity, 1), SENSE, 512, STATUS_SUCCESS,
             SCSISTAT_CHECK_CONDITION, SCSI_SENSE_ILLEGAL_REQUEST, 0x21},
            {"refused without sense", rw10(0x28, pdx()->media_card.capacity, 1), 0, 512, STATUS_IO_DEVICE_ERROR, 0, 0,
             0},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            UserBuffer data(512, c.accessible, app.process());
            // Static because the lambda below may not capture but can still name a static
            // variable. It is set again for each case, as each has a new buffer.
            static UCHAR* target;
            target = data.data();
            std::vector<UCHAR> d = request<SCSI_PASS_THROUGH_DIRECT>(
                c.cdb, SCSI_IOCTL_DATA_IN, 512, c.sense_length,
                [](SCSI_PASS_THROUGH_DIRECT* h, ULONG) { h->DataBuffer = target; });
            UserBuffer in(d.size(), app.process()), out(d.size(), app.process());
            in.fill(d);
            EXPECT_EQ(app.ioctl(IOCTL_SCSI_PASS_THROUGH_DIRECT, in, out, nullptr), c.status);
            if (!NT_SUCCESS(c.status))
                continue; // a failing request copies nothing back
            const std::vector<UCHAR> back = out.bytes(d.size());
            EXPECT_EQ(back[2], c.scsi_status);
            // A key of 0 marks the rows without sense data, whose sense bytes are not looked at.
            if (c.key) {
                // In fixed-format sense data the key is the low four bits of byte 2 and the
                // additional code is byte 12. The sense area begins directly behind the header.
                EXPECT_EQ(back[sizeof(SCSI_PASS_THROUGH_DIRECT) + 2] & 0x0F, c.key);
                EXPECT_EQ(back[sizeof(SCSI_PASS_THROUGH_DIRECT) + 12], c.asc);
            }
            if (c.status == STATUS_SUCCESS && c.scsi_status == SCSISTAT_GOOD) {
                EXPECT_EQ(data.bytes(512), block);
            }
        }
        // The handle is closed before the disk is stopped, because an open handle would hold up
        // the removal of the disk.
        app.close();
        stop_disk();
    });
}

TEST_F(PqIoctl, StorageProperty)
{
    plug(hwsim::pq::kPq20);
    reader->insert_sd(make_card("sdhc"));
    run([&] {
        ntsim_test::StandInDisk* disk = start_disk();
        ASSERT_NE(disk, nullptr);
        UserCaller app;
        ASSERT_EQ(app.open(disk->link()), STATUS_SUCCESS);
        struct Case {
            STORAGE_PROPERTY_ID id;
            ULONG out;
            NTSTATUS status;
            ULONG information;
        };
        // Room for 8 bytes is enough for the device descriptor's version and size, so a caller can
        // ask for the size first and then for all 103 bytes. The miniport descriptor is not cut in
        // this way: 12 bytes of room for its 24 are refused.
        for (const Case& c : {Case{StorageDeviceProperty, 256, STATUS_SUCCESS, 103},
                              Case{StorageDeviceProperty, 8, STATUS_SUCCESS, 8},
                              Case{StorageAdapterProperty, 64, STATUS_SUCCESS, 32},
                              Case{StorageMiniportProperty, 64, STATUS_SUCCESS, 24},
                              Case{StorageMiniportProperty, 12, STATUS_INVALID_PARAMETER, 0},
                              Case{StorageDeviceTrimProperty, 64, STATUS_NOT_SUPPORTED, 0}}) {
            STORAGE_PROPERTY_QUERY q = {};
            q.PropertyId = c.id;
            UserBuffer in(sizeof(q)), out(c.out);
            // &q + 1 points just past the structure, so the range covers exactly its bytes.
            in.fill(std::vector<UCHAR>(reinterpret_cast<UCHAR*>(&q), reinterpret_cast<UCHAR*>(&q + 1)));
            ULONG_PTR got = 0;
            EXPECT_EQ(app.ioctl(IOCTL_STORAGE_QUERY_PROPERTY, in, out, &got), c.status) << c.id;
            // Checked for refusals too: a failed query must report 0 bytes.
            EXPECT_EQ(got, c.information) << c.id;
            if (c.id == StorageDeviceProperty && c.out == 256) {
                const std::vector<UCHAR> d = out.bytes(103);
                EXPECT_EQ(d[28], BusTypeUsb);
                // The vendor text is padded with a blank to its fixed width of eight characters,
                // so the blank belongs to the expected value.
                EXPECT_EQ(std::string(d.begin() + 72, d.begin() + 80), "Generic ");
            }
        }
        app.close();
        stop_disk();
    });
}

// The SFFDISK command: CSD from the stored registers, status and SCR from the
// card, a block read with a block number on a byte-addressed card; refusals
// (unknown command, oversized single block, writes on a protected card,
// blocks past the end, commands not served) touch neither the card nor its
// clock.
TEST_F(PqIoctl, SffdiskCommand)
{
    plug(hwsim::pq::kPq20);
    hwsim::cards::SdCard* card = make_card("sdsc-v2");
    // The switch is set before the card goes in, so the driver finds it protected from the start.
    // Reads must still work, and only the write row depends on it.
    card->set_write_protect_switch(true);
    reader->insert_sd(card);
    run([&] {
        ntsim_test::StandInDisk* disk = start_disk();
        ASSERT_NE(disk, nullptr);
        UserCaller app;
        ASSERT_EQ(app.open(disk->link()), STATUS_SUCCESS);
        // Read once the disk is running, so that the clock changes of card start-up are over and a
        // later difference must come from the commands below.
        const ULONG clock = pdx()->sd->clock;
        struct Case {
            const char* name;
            SdCommand command;
            NTSTATUS status;
        };
        // The row past the end starts at the last valid block and asks for 1024 bytes, so its
        // first block exists and its second does not. Checking only the start address would accept
        // it. The last row asks for the CSD with 8 bytes of room instead of 16 and is refused, not
        // cut.
        const Case cases[] = {
            {"CSD", {3, 9, SDCC_STANDARD, SDTD_READ, SDTT_CMD_ONLY, SDRT_2, 16, 0}, STATUS_SUCCESS},
            {"status", {3, 13, SDCC_STANDARD, SDTD_UNSPECIFIED, SDTT_CMD_ONLY, SDRT_1, 4, 0x1234}, STATUS_SUCCESS},
            {"SCR", {3, 51, SDCC_APP_CMD, SDTD_READ, SDTT_SINGLE_BLOCK, SDRT_1, 8, 0}, STATUS_SUCCESS},
            {"block 100", {3, 17, SDCC_STANDARD, SDTD_READ, SDTT_SINGLE_BLOCK, SDRT_1, 512, 100}, STATUS_SUCCESS},
            {"get version", {0, 9, SDCC_STANDARD, SDTD_READ, SDTT_CMD_ONLY, SDRT_2, 16, 0}, STATUS_NOT_SUPPORTED},
            {"single block of 1024", {3, 17, SDCC_STANDARD, SDTD_READ, SDTT_SINGLE_BLOCK, SDRT_1, 1024, 0},
             STATUS_NOT_SUPPORTED},
            {"write on a protected card", {3, 24, SDCC_STANDARD, SDTD_WRITE, SDTT_SINGLE_BLOCK, SDRT_1, 512, 0},
             STATUS_NOT_SUPPORTED},
            {"past the end", {3, 18, SDCC_STANDARD, SDTD_READ, SDTT_MULTI_BLOCK, SDRT_1, 1024,
             pdx()->media_card.capacity - 1}, STATUS_NOT_SUPPORTED},
            {"erase not served", {3, 38, SDCC_STANDARD, SDTD_UNSPECIFIED, SDTT_CMD_ONLY, SDRT_1B, 0, 0},
             STATUS_NOT_SUPPORTED},
            {"CSD into 8 bytes", {3, 9, SDCC_STANDARD, SDTD_READ, SDTT_CMD_ONLY, SDRT_2, 8, 0}, STATUS_NOT_SUPPORTED},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Counted anew for each case, so the commands of earlier rows and of card start-up do
            // not matter.
            const size_t commands = commands_seen().size();
            const SdAnswer answer = sffdisk(app, c.command);
            EXPECT_EQ(answer.status, c.status);
            const UCHAR* data = answer.data.data();
            if (c.status != STATUS_SUCCESS) {
                EXPECT_EQ(commands_seen().size(), commands) << "a refusal sends nothing";
                continue;
            }
            // The answer begins with a header of SFF_AT bytes, and the reported length includes
            // it.
            EXPECT_EQ(answer.information, SFF_AT + c.command.data);
            if (c.command.cmd == 9) {
                EXPECT_EQ(commands_seen().size(), commands) << "answered from the stored CSD";
                // The card model keeps the CSD most significant byte first, while the answer has
                // it reversed: the card's byte 0 arrives as byte 14 and byte 15 is left as zero.
                EXPECT_EQ(data[14] >> 6, card->csd()[0] >> 6) << "CSD structure in the top bits of byte 14";
                EXPECT_EQ(data[15], 0);
            } else if (c.command.cmd == 13) {
                // The card state is bits 9 to 12 of the 32-bit status. With the most significant
                // byte first, bits 8 to 15 are in byte 2, so the state sits in its bits 1 to 4,
                // and state 4 reads as 8.
                EXPECT_EQ(data[2] & 0x1E, 4 << 1) << "tran state, most significant byte first";
            } else if (c.command.cmd == 51) {
                // The top four bits of the SCR hold its structure version, which is 0. They are in
                // the first byte only if the register arrives in the card's own order.
                EXPECT_EQ(data[0] & 0xF0, 0);
            } else {
                EXPECT_EQ(commands_seen().back(), 17u);
                std::vector<UCHAR> expect = stored(card, 100, 1);
                EXPECT_EQ(std::vector<UCHAR>(data, data + 512), expect);
                // The data alone cannot show which address form was sent, so the journal is
                // searched for command 17 with argument 100 * 512 = 51200. A card addressed by
                // blocks would have been sent 100.
                bool saw = false;
                for (const auto& e : reader->journal().entries())
                    saw |= e.access == hwsim::pq::Access::sd_command && e.addr == 17 && e.value == 100 * 512;
                EXPECT_TRUE(saw) << "byte address of block 100";
            }
        }
        EXPECT_EQ(pdx()->sd->clock, clock) << "no refusal stepped the clock down";
        app.close();
        stop_disk();
    });
}

// The content-protection exchange through the device command: the media ID,
// both challenges and answers cross intact and authenticate the card, which
// then serves its media key block and its protected area.
TEST_F(PqIoctl, SffdiskRelaysTheContentProtectionExchange)
{
    namespace toy = hwsim::cards::cprm_toy;
    // The protected area is given its size before with_disk starts the disk, so the driver meets
    // the card in its final form.
    hwsim::cards::SdCard* card = make_card("sdhc");
    // The built-in profiles report no protected area: this card has four units.
    card->cprm().area.assign(4 * 512, 0);
    card->cprm().area_sized = true;
    with_disk(hwsim::pq::kPq20, card, [&](ntsim_test::StandInDisk* disk) {
        UserCaller app;
        ASSERT_EQ(app.open(disk->link()), STATUS_SUCCESS);
        // Both helpers send an application command with a single block of 8 bytes, the size of
        // each value in this exchange. They differ in direction and in whether data goes along.
        auto read8 = [&](UCHAR acmd) {
            return sffdisk(app, {3, acmd, SDCC_APP_CMD, SDTD_READ, SDTT_SINGLE_BLOCK, SDRT_1, 8, 0});
        };
        auto write8 = [&](UCHAR acmd, uint64_t v) {
            return sffdisk(app, {3, acmd, SDCC_APP_CMD, SDTD_WRITE, SDTT_SINGLE_BLOCK, SDRT_1, 8, 0},
                           toy::to_bytes(v));
        };
        // The order from here to command 48 is fixed: the card's challenge depends on the media ID
        // and on the host's number, so 45 has to come before 46, and the answer sent with 47 is
        // worked out from what 46 returned.
        const SdAnswer mid = read8(44);
        ASSERT_EQ(mid.status, STATUS_SUCCESS);
        const uint64_t media_id = toy::from_bytes(mid.data.data());
        // All eight bytes differ, so a swapped or repeated byte on the way to the card would
        // change its reply.
        const uint64_t rn1 = 0x0123456789ABCDEFull;
        ASSERT_EQ(write8(45, rn1).status, STATUS_SUCCESS);
        const SdAnswer rn2 = read8(46);
        ASSERT_EQ(rn2.status, STATUS_SUCCESS);
        EXPECT_EQ(toy::from_bytes(rn2.data.data()), toy::card_challenge(rn1, media_id));
        ASSERT_EQ(write8(47, toy::answer(toy::from_bytes(rn2.data.data()))).status, STATUS_SUCCESS);
        // Read from the card model itself, because a successful status for command 47 shows only
        // that the data was delivered, not that the card accepted the answer.
        EXPECT_EQ(card->cprm().step, hwsim::cards::CprmState::Step::Authenticated);
        const SdAnswer res1 = read8(48);
        ASSERT_EQ(res1.status, STATUS_SUCCESS);
        // The other half of the exchange: the card proves itself by answering the host's number.
        EXPECT_EQ(toy::from_bytes(res1.data.data()), toy::answer(rn1));

        // One unit of the media key block, then of the protected area, written and read back.
        const SdAnswer mkb = sffdisk(app, {3, 43, SDCC_APP_CMD, SDTD_READ, SDTT_MULTI_BLOCK_NO_CMD12, SDRT_1, 512, 1});
        ASSERT_EQ(mkb.status, STATUS_SUCCESS);
        const std::vector<uint8_t> key_block = toy::initial_media_key_block();
        // The whole answer is compared, so its length must be exactly 512 bytes, even if the key
        // block goes on beyond that.
        EXPECT_EQ(mkb.data, std::vector<UCHAR>(key_block.begin(), key_block.begin() + 512));
        const std::vector<UCHAR> unit = pattern(1, 5);
        ASSERT_EQ(sffdisk(app, {3, 25, SDCC_APP_CMD, SDTD_WRITE, SDTT_MULTI_BLOCK_NO_CMD12, SDRT_1, 512, 1}, unit)
                          .status,
                  STATUS_SUCCESS);
        // The card's memory is checked before the unit is read back. Otherwise a mistake made the
        // same way in both directions, such as reversed bytes, would cancel out and go unseen.
        EXPECT_EQ(std::vector<UCHAR>(card->cprm().area.begin(), card->cprm().area.begin() + 512), unit);
        // As an application command, 18 reads the protected area; the ordinary command of that
        // number reads the card's normal blocks.
        const SdAnswer back = sffdisk(app, {3, 18, SDCC_APP_CMD, SDTD_READ, SDTT_MULTI_BLOCK_NO_CMD12, SDRT_1, 512, 1});
        ASSERT_EQ(back.status, STATUS_SUCCESS);
        EXPECT_EQ(back.data, unit);
        app.close();
    });
}

// A card without content protection (its SCR names no security) gets none of
// its commands: refused before anything reaches the card.
TEST_F(PqIoctl, SffdiskRefusesContentProtectionWithoutIt)
{
    with_disk(hwsim::pq::kPq20, make_card("sdsc-v1"), [&](ntsim_test::StandInDisk* disk) {
        UserCaller app;
        ASSERT_EQ(app.open(disk->link()), STATUS_SUCCESS);
        // Taken after the disk has started, so the commands that identified the card are already
        // counted and any increase would come from the refused request.
        const size_t commands = commands_seen().size();
        EXPECT_EQ(sffdisk(app, {3, 44, SDCC_APP_CMD, SDTD_READ, SDTT_SINGLE_BLOCK, SDRT_1, 8, 0}).status,
                  STATUS_NOT_SUPPORTED);
        EXPECT_EQ(commands_seen().size(), commands);
        app.close();
    });
}

// Vendor codes: off by default, administrators only, register access kept
// away from the DMA, data-port, slot-power and clock registers, dumps without
// kernel addresses and a memory dump confined to the record.
TEST_F(PqIoctl, VendorCodes)
{
    plug(hwsim::pq::kPq20);
    run([&] {
        ASSERT_EQ(load_and_start(), ntsim::pnp::DeviceState::Started);
        const auto call = pq_test::vendor_call;
        NTSTATUS status;
        {
            UserCaller admin({.administrator = true});
            ASSERT_EQ(admin.open(fdo_link()), STATUS_SUCCESS);
            // The caller is an administrator, so the refusal can only be due to the setting and
            // not to missing rights.
            call(admin, IOCTL_OV_VDR_DUMP_PDX, std::vector<UCHAR>(8), &status);
            EXPECT_EQ(status, STATUS_NOT_SUPPORTED) << "off by default";
        }
        // AddDevice reads the settings, so the device has to be taken down and started again
        // before the vendor switch can have effect. The link name is fetched anew afterwards.
        finish();

        ASSERT_EQ(load_and_start({{u"uExtEnVendorDebug", 1}}), ntsim::pnp::DeviceState::Started);
        UserCaller user, admin({.administrator = true});
        ASSERT_EQ(user.open(fdo_link()), STATUS_SUCCESS);
        ASSERT_EQ(admin.open(fdo_link()), STATUS_SUCCESS);
        // This is the same request as the first row of the table below, which succeeds for the
        // administrator, so the caller's rights alone decide the outcome.
        call(user, IOCTL_OV_VDR_ACCESS_REGISTER, {0x81, 0x7F, 0, 0, 0, 0}, &status);
        EXPECT_EQ(status, STATUS_ACCESS_DENIED);

        struct Reg {
            UCHAR control, offset;
            NTSTATUS status;
        };
        // The last row uses offset 0x7F, which the first row reads successfully, so its refusal is
        // due to the control byte. It is answered as not supported, while the registers kept away
        // are answered as access denied.
        for (const Reg& r : {Reg{0x81, 0x7F, STATUS_SUCCESS}, Reg{0x84, 0x90, STATUS_SUCCESS},
                             Reg{0x01, 0x70, STATUS_ACCESS_DENIED}, Reg{0x84, 0x10, STATUS_ACCESS_DENIED},
                             Reg{0x01, 0x00, STATUS_ACCESS_DENIED}, Reg{0x84, 0x06, STATUS_ACCESS_DENIED},
                             Reg{0x82, 0x72, STATUS_ACCESS_DENIED}, Reg{0x84, 0xFE, STATUS_ACCESS_DENIED},
                             Reg{0x83, 0x7F, STATUS_NOT_SUPPORTED}}) {
            call(admin, IOCTL_OV_VDR_ACCESS_REGISTER, {r.control, r.offset, 0, 0, 0, 0}, &status);
            EXPECT_EQ(status, r.status) << std::hex << int(r.offset);
        }
        // Not 14 bytes, or a wrong guard: success, nothing done.
        std::vector<UCHAR> back = call(admin, IOCTL_OV_VDR_ACCESS_REGISTER, {0x01, 0x70, 1, 0, 0, 0, 0}, &status);
        EXPECT_EQ(status, STATUS_SUCCESS);

        // The buffer is far smaller than the dump, and the request still succeeds with the start
        // of it, which begins with a four-character mark.
        back = call(admin, IOCTL_OV_VDR_DUMP_PDX, std::vector<UCHAR>(8), &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(std::string(back.begin(), back.begin() + 4), "!ODF");
        back = call(admin, IOCTL_OV_VDR_DUMP_PDX, std::vector<UCHAR>(sizeof(vendor_pdx_dump)), &status);
        // Only the low 32 bits of each pointer are sought, so an address stored in shortened form
        // would be found as well as a full one.
        const ULONG pointers[] = {ULONG(reinterpret_cast<ULONG_PTR>(pdx())),
                                  ULONG(reinterpret_cast<ULONG_PTR>(pdx()->ioaddr)),
                                  ULONG(reinterpret_cast<ULONG_PTR>(pdx()->sd))};
        // The search moves on byte by byte, so a value that is not aligned is found too. Writing
        // the condition as i + 4 <= size keeps it right for an answer shorter than four bytes,
        // where size - 4 would wrap to a huge number.
        for (size_t i = 0; i + 4 <= back.size(); ++i)
            for (ULONG p : pointers)
                ASSERT_NE(std::memcmp(back.data() + i, &p, 4), 0) << "a kernel address at " << i;

        struct Mem {
            ULONG offset, length;
            NTSTATUS status;
        };
        // The second row ends exactly at the end of the record and is allowed, while the third
        // starts at the same place and runs four bytes over. In the fourth, offset plus length
        // wraps to 0x10 in 32 bits, so a plain sum would look as if it were inside.
        for (const Mem& m : {Mem{0, 4, STATUS_SUCCESS}, Mem{sizeof(vendor_pdx_dump) - 4, 4, STATUS_SUCCESS},
                             Mem{sizeof(vendor_pdx_dump) - 4, 8, STATUS_INVALID_PARAMETER},
                             Mem{0xFFFFFFF0, 0x20, STATUS_INVALID_PARAMETER}}) {
            // The offset takes bytes 0 to 3 and the length bytes 8 to 11. The four bytes between
            // them stay zero.
            std::vector<UCHAR> body(12, 0);
            std::memcpy(body.data(), &m.offset, 4);
            std::memcpy(body.data() + 8, &m.length, 4);
            back = call(admin, IOCTL_OV_VDR_DUMP_MEMORY, body, &status);
            EXPECT_EQ(status, m.status) << m.offset << "+" << m.length;
        }
        back = call(admin, IOCTL_OV_VDR_DUMP_TRACE_MSG, std::vector<UCHAR>(44), &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        // The string is built up to the first zero byte, so the name must be terminated within the
        // answer. The text is the name of the driver source that wrote the trace entry, so
        // renaming that source means changing it here.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.data())), "add_device.cpp");
        // Both handles to the function device are closed before finish takes the device down.
        user.close();
        admin.close();
        finish();
    });
}

} // namespace
