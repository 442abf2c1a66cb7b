// Vendor commands that reach the chip, against the kc chip model: chip registers, PHY
// registers, configuration bytes and host registers round trip within their bounds, the
// command and DMA registers of the host window stay out of reach, and a tool's command
// batch keeps its words and read-back values apart from the driver's own batches.
#include "tr_pcie_fixture.h"
#include "tavrel/core/scsi.h"
#include "tavrel/core/scsi_layer.h"
#include "tavrel/core/vendor.h"

namespace tr_test {
namespace {

using Bytes = std::vector<UCHAR>;

class VendorChip : public TrPcieTest {
protected:
    Bytes buffer;
    srb request{};

    // Runs one privileged vendor command with `data` as its buffer (to the device when
    // `to_device`); the handler's result.
    int command(Bytes cdb, Bytes data, bool to_device = false)
    {
        cdb.resize(16);
        command_bytes = cdb;
        buffer = std::move(data);
        request = srb{};
        request.cmnd = command_bytes.data();
        request.cdb_len = 16;
        request.request_buffer = buffer.data();
        request.request_bufflen = ULONG(buffer.size());
        request.resid = LONG(buffer.size()); // as the I/O engine hands a request over
        request.data_dir = to_device ? 1 : 2;
        request.privileged = 1;
        return vendor_cmnd(c, &request);
    }
    Bytes reply() const { return Bytes(buffer.begin(), buffer.end() - request.resid); }
    UCHAR sense_key() const { return c->scsi->sense[0][2]; }
    UCHAR sense_asc() const { return c->scsi->sense[0][12]; }

    void with_vendor(const std::function<void()>& body)
    {
        with_transport([&] {
            c->scsi = scsi_alloc();
            ASSERT_NE(c->scsi, nullptr);
            body();
            scsi_release(c->scsi);
        });
    }

private:
    Bytes command_bytes;
};

TEST_F(VendorChip, ChipRegistersRoundTripWithinTheRegisterSpace)
{
    with_vendor([&] {
        EXPECT_EQ(command({0xF0, 0x0E, 0xFA, 0x10, 0x00, 0x03}, {0x11, 0x22, 0x33}, true), SCSI_OK);
        for (USHORT i = 0; i < 3; i++)
            EXPECT_EQ(chip().regs().peek(USHORT(0xFA10 + i)), 0x11 * (i + 1));
        EXPECT_EQ(command({0xF0, 0x0D, 0xFA, 0x10, 0x00, 0x03}, Bytes(3)), SCSI_OK);
        EXPECT_EQ(reply(), Bytes({0x11, 0x22, 0x33}));

        // A range that runs past the last register is refused before any access.
        EXPECT_EQ(command({0xF0, 0x0E, 0xFF, 0xFF, 0x00, 0x02}, {0x44, 0x55}, true), SCSI_FAIL_SENSE);
        EXPECT_EQ(sense_key(), 0x05);
        EXPECT_EQ(sense_asc(), 0x24);
        EXPECT_EQ(chip().regs().peek(0xFFFF), 0x00);
    });
}

TEST_F(VendorChip, PhyAndConfigurationBytesRoundTrip)
{
    with_vendor([&] {
        EXPECT_EQ(command({0xF0, 0x10, 0x07, 0x00, 0x00, 0x1E, 0x00, 0x02}, {0x78, 0xEB}, true), SCSI_OK);
        EXPECT_EQ(chip().phy(0x1E), 0x78EB);
        EXPECT_EQ(command({0xF0, 0x10, 0x17, 0x00, 0x00, 0x1E, 0x00, 0x02}, Bytes(2)), SCSI_OK);
        EXPECT_EQ(reply(), Bytes({0x78, 0xEB}));

        EXPECT_EQ(command({0xF0, 0x10, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x04}, Bytes(4)), SCSI_OK);
        const ULONG id = ULONG(fn->peek_config(0x00, 4));
        EXPECT_EQ(reply(), Bytes({UCHAR(id), UCHAR(id >> 8), UCHAR(id >> 16), UCHAR(id >> 24)}));
        // Past the configuration space: refused.
        EXPECT_EQ(command({0xF0, 0x10, 0x1E, 0x00, 0x00, 0x0F, 0xFE, 0x04}, Bytes(4)), SCSI_FAIL_SENSE);
    });
}

// Only the register port, BIPR, BIER and 0x1C are writable through a command; the
// command and DMA address and control registers are not, whatever the caller.
TEST_F(VendorChip, HostWindowWritesNeverReachTheEngines)
{
    with_vendor([&] {
        for (UCHAR offset : {0x00, 0x04, 0x08, 0x0C, 0x20, 0x24}) {
            const ULONG before = tr_pcie_host_read(tr, offset);
            EXPECT_EQ(command({0xF0, 0x10, 0x0D, 0x00, offset}, {0x12, 0x34, 0x56, 0x78}, true), SCSI_FAIL_SENSE)
                << int(offset);
            EXPECT_EQ(tr_pcie_host_read(tr, offset), before) << int(offset);
        }
        EXPECT_EQ(command({0xF0, 0x10, 0x0D, 0x00, 0x18}, {0x31, 0x00, 0x00, 0x00}, true), SCSI_OK);
        EXPECT_EQ(tr_pcie_host_read(tr, HOST_BIER), 0x31000000u);
        EXPECT_EQ(command({0xF0, 0x10, 0x1D, 0x00, 0x18}, Bytes(4)), SCSI_OK);
        EXPECT_EQ(reply(), Bytes({0x31, 0x00, 0x00, 0x00}));
    });
}

// A tool's batch: words collected by 0x42, a driver batch in between that neither sees
// nor disturbs them, sent by 0x43, every read-back value (the 256th too) fetched by 0x44.
TEST_F(VendorChip, ToolBatchKeepsItsWordsAndReadBacks)
{
    with_vendor([&] {
        std::vector<ULONG> fill;
        for (USHORT i = 0; i < 256; i++)
            fill.push_back(wr(USHORT(0xFA00 + i), 0xFF, UCHAR(i * 3 + 1)));
        ASSERT_EQ(batch({fill.begin(), fill.begin() + 128}), 0);
        ASSERT_EQ(batch({fill.begin() + 128, fill.end()}), 0);

        ASSERT_EQ(command({0xF0, 0x10, 0xE0, 0x41}, {}), SCSI_OK);
        for (USHORT i = 0; i < 256; i++) {
            const USHORT addr = USHORT(0xFA00 + i);
            ASSERT_EQ(command({0xF0, 0x10, 0xE0, 0x42, HOST_CMD_READ, UCHAR(addr >> 8), UCHAR(addr), 0, 0}, {}),
                      SCSI_OK);
        }
        EXPECT_EQ(command({0xF0, 0x10, 0xE0, 0x42, HOST_CMD_READ, 0xFA, 0x00, 0, 0}, {}), SCSI_FAIL_SENSE)
            << "a 257th word";
        ASSERT_EQ(batch({wr(0xFD50, 0x03, 0x00), rd(0xFD50)}), 0); // the driver's own batch
        ASSERT_EQ(command({0xF0, 0x10, 0xE0, 0x43}, {}), SCSI_OK);
        for (int n : {0, 1, 128, 254, 255}) {
            ASSERT_EQ(command({0xF0, 0x10, 0xE0, 0x44, UCHAR(n)}, Bytes(1)), SCSI_OK) << n;
            EXPECT_EQ(reply(), Bytes({UCHAR(n * 3 + 1)})) << "read entry " << n;
        }
    });
}

} // namespace
} // namespace tr_test
