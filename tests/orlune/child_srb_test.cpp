// SRBs from the stand-in disk class driver reach the child, travel to the
// function device's StartIo and come back answered: INQUIRY with the child's
// data, every refused command with a clean failure and its sense data.
#include <string>
#include <vector>

#include "pq_reader_fixture.h"
#include "support/disk_class_stand_in.h"

namespace {

using ntsim::pnp::DeviceState;
using ntsim_test::SrbResult;

class PqChildSrb : public pq_test::PqReaderTest {
protected:
    // Starts a pq20 with its child reported at once and the disk above it.
    ntsim_test::StandInDisk* start_with_disk()
    {
        disk_driver = ntsim_test::DiskClass::load(u"OVPSTOR\\GenDisk");
        EXPECT_EQ(load_and_start({{u"uExtRtMode", 0}}), DeviceState::Started);
        if (children().size() != 1)
            return nullptr;
        return ntsim_test::DiskClass::above(children()[0]);
    }
    void finish_with_disk()
    {
        finish();
        ntsim_test::DiskClass::unload(disk_driver);
    }
    PDRIVER_OBJECT disk_driver = nullptr;
};

TEST_F(PqChildSrb, InquiryAnswersTheChildsData)
{
    plug(hwsim::pq::kPq20);
    run([&] {
        ntsim_test::StandInDisk* disk = start_with_disk();
        ASSERT_NE(disk, nullptr);
        EXPECT_TRUE(disk->removable()); // from the INQUIRY the disk sent at its start

        std::vector<UCHAR> data;
        SrbResult r = disk->execute({SCSIOP_INQUIRY, 0, 0, 0, 96, 0}, SRB_FLAGS_DATA_IN, &data, 96);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(r.scsi_status, SCSISTAT_GOOD);
        ASSERT_EQ(data.size(), 96u);
        EXPECT_EQ(data[0], 0x00);
        EXPECT_EQ(data[1], 0x80);
        EXPECT_EQ(data[4], 0x1F);
        EXPECT_EQ(std::string(data.begin() + 8, data.begin() + 36), "Generic PciE CR0Reader  1.00");
        // Past the child's data the answer is zeros.
        EXPECT_EQ(std::vector<UCHAR>(data.begin() + 56, data.end()), std::vector<UCHAR>(40, 0));

        // A short buffer gets what fits.
        r = disk->execute({SCSIOP_INQUIRY, 0, 0, 0, 5, 0}, SRB_FLAGS_DATA_IN, &data, 5);
        EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(r.transferred, 5u);

        // The list of vital product data pages names only itself.
        r = disk->execute({SCSIOP_INQUIRY, 1, 0x00, 0, 16, 0}, SRB_FLAGS_DATA_IN, &data, 16);
        EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
        ASSERT_GE(data.size(), 5u);
        EXPECT_EQ(std::vector<UCHAR>(data.begin(), data.begin() + 5), (std::vector<UCHAR>{0x00, 0x00, 0x00, 0x01, 0x00}));
        finish_with_disk();
    });
}

// Each refusal: SRB error with autosense, CHECK CONDITION, and the sense key
// and code of the reason; a sense buffer shorter than the data gets its length.
TEST_F(PqChildSrb, RefusedCommandsFailWithSenseData)
{
    struct Case {
        const char* name;
        std::vector<UCHAR> cdb;
        ULONG direction;
        UCHAR sense_length;
        UCHAR key, asc;
    };
    const Case cases[] = {
        {"READ CAPACITY without a card", {SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SRB_FLAGS_DATA_IN, 18,
         SCSI_SENSE_NOT_READY, 0x3A},
        {"unknown opcode", {0xC7, 0, 0, 0, 0, 0}, SRB_FLAGS_NO_DATA_TRANSFER, 18, SCSI_SENSE_ILLEGAL_REQUEST, 0x20},
        {"INQUIRY without data-in", {SCSIOP_INQUIRY, 0, 0, 0, 36, 0}, SRB_FLAGS_NO_DATA_TRANSFER, 18,
         SCSI_SENSE_ILLEGAL_REQUEST, 0x26},
        {"short sense buffer", {0xC7, 0, 0, 0, 0, 0}, SRB_FLAGS_NO_DATA_TRANSFER, 8, SCSI_SENSE_ILLEGAL_REQUEST, 0},
        // Vital product data pages the driver does not have; a page code without EVPD.
        {"serial number page", {SCSIOP_INQUIRY, 1, 0x80, 0, 8, 0}, SRB_FLAGS_DATA_IN, 18, SCSI_SENSE_ILLEGAL_REQUEST,
         0x24},
        {"identification page", {SCSIOP_INQUIRY, 1, 0x83, 0, 8, 0}, SRB_FLAGS_DATA_IN, 18, SCSI_SENSE_ILLEGAL_REQUEST,
         0x24},
        {"block limits page", {SCSIOP_INQUIRY, 1, 0xB0, 0, 8, 0}, SRB_FLAGS_DATA_IN, 18, SCSI_SENSE_ILLEGAL_REQUEST,
         0x24},
        {"page code without EVPD", {SCSIOP_INQUIRY, 0, 0x80, 0, 8, 0}, SRB_FLAGS_DATA_IN, 18,
         SCSI_SENSE_ILLEGAL_REQUEST, 0x24},
    };
    plug(hwsim::pq::kPq20);
    run([&] {
        ntsim_test::StandInDisk* disk = start_with_disk();
        ASSERT_NE(disk, nullptr);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<UCHAR> data;
            ntsim_test::SrbOptions options;
            options.sense_length = c.sense_length;
            const ULONG length = c.direction == SRB_FLAGS_DATA_IN ? 8 : 0;
            const SrbResult r = disk->execute(c.cdb, c.direction, &data, length, options);
            EXPECT_EQ(r.status, STATUS_IO_DEVICE_ERROR);
            EXPECT_EQ(r.srb_status, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
            EXPECT_EQ(r.scsi_status, SCSISTAT_CHECK_CONDITION);
            ASSERT_EQ(r.sense.size(), c.sense_length);
            EXPECT_EQ(r.sense[0], 0xF0);
            EXPECT_EQ(r.sense[2], c.key);
            if (c.sense_length > 12) {
                EXPECT_EQ(r.sense[12], c.asc);
            }
        }
        // Without a sense buffer the SRB says only that it failed.
        ntsim_test::SrbOptions no_sense;
        no_sense.sense_length = 0;
        std::vector<UCHAR> data;
        const SrbResult r = disk->execute({0xC7, 0, 0, 0, 0, 0}, SRB_FLAGS_NO_DATA_TRANSFER, &data, 0, no_sense);
        EXPECT_EQ(r.srb_status, SRB_STATUS_ERROR);
        EXPECT_TRUE(r.sense.empty());
        finish_with_disk();
    });
}

// A stopped reader refuses SRBs; a function StartIo does not serve says so in the SRB.
TEST_F(PqChildSrb, StoppedReaderAndUnservedFunctionsRefuse)
{
    plug(hwsim::pq::kPq50C8);
    run([&] {
        ntsim_test::StandInDisk* disk = start_with_disk();
        ASSERT_NE(disk, nullptr);
        SrbResult r = disk->function(SRB_FUNCTION_RESET_DEVICE);
        EXPECT_EQ(r.status, STATUS_NOT_SUPPORTED);
        EXPECT_NE(SRB_STATUS(r.srb_status), SRB_STATUS_SUCCESS);

        ASSERT_EQ(ntsim::pnp::stop(pdo()), STATUS_SUCCESS);
        std::vector<UCHAR> data;
        r = disk->execute({SCSIOP_INQUIRY, 0, 0, 0, 36, 0}, SRB_FLAGS_DATA_IN, &data, 36);
        EXPECT_EQ(r.status, STATUS_INVALID_DEVICE_STATE);
        ASSERT_EQ(ntsim::pnp::start(pdo()), STATUS_SUCCESS);
        r = disk->execute({SCSIOP_INQUIRY, 0, 0, 0, 36, 0}, SRB_FLAGS_DATA_IN, &data, 36);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        finish_with_disk();
    });
}

NTSTATUS NTAPI signal_done(PDEVICE_OBJECT, PIRP, PVOID event)
{
    KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A READ(10) of one block whose DataBuffer lies `offset` bytes from the start of
// the IRP's MDL over a 2-page buffer, `length` bytes long; the SRB as it came back.
SCSI_REQUEST_BLOCK read_at(PDEVICE_OBJECT child, LONG offset, ULONG length, NTSTATUS* status)
{
    constexpr ULONG kBuffer = 2 * PAGE_SIZE;
    auto* buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, kBuffer, NT_TAG("TstB")));
    PIRP irp = IoAllocateIrp(child->StackSize, FALSE);
    PMDL mdl = IoAllocateMdl(buffer, kBuffer, FALSE, FALSE, irp);
    MmBuildMdlForNonPagedPool(mdl);
    SCSI_REQUEST_BLOCK srb{};
    srb.Length = sizeof srb;
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.CdbLength = 10;
    srb.Cdb[0] = SCSIOP_READ;
    srb.Cdb[8] = 1;
    srb.SrbFlags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DISABLE_AUTOSENSE;
    srb.DataBuffer = buffer + offset;
    srb.DataTransferLength = length;
    srb.OriginalRequest = irp;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_SCSI;
    sp->Parameters.Scsi.Srb = &srb;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, signal_done, &done, TRUE, TRUE, TRUE);
    IoCallDriver(child, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    *status = irp->IoStatus.Status;
    EXPECT_EQ(irp->MdlAddress, mdl) << "the IRP gets its own MDL back";
    IoFreeIrp(irp);
    IoFreeMdl(mdl);
    ExFreePool(buffer);
    return srb;
}

// A piece whose data range does not lie inside the IRP's MDL is refused before
// anything moves: no partial MDL can describe it.
TEST_F(PqChildSrb, DataBufferOutsideTheRequestsMdlIsRefused)
{
    struct Case {
        const char* name;
        LONG offset;
        ULONG length;
    };
    const Case cases[] = {
        {"starts before the MDL", -512, 512},
        {"starts at its end", LONG(2 * PAGE_SIZE), 512},
        {"reaches past its end", LONG(2 * PAGE_SIZE) - 512, 1024},
    };
    plug(hwsim::pq::kPq20);
    run([&] {
        ASSERT_NE(start_with_disk(), nullptr);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            NTSTATUS status;
            const SCSI_REQUEST_BLOCK srb = read_at(children()[0], c.offset, c.length, &status);
            EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
            EXPECT_EQ(srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
        }
        finish_with_disk();
    });
}

} // namespace
