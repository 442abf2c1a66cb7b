// A stand-in for the system's disk class driver, for tests of drivers that
// enumerate disk children: the PnP manager adds it (by the hardware identifier
// it is bound to) above a child PDO a driver reported and started, and it talks
// to the child as the disk class driver does.
//
//     run([&] {
//         PDRIVER_OBJECT disk = ntsim_test::DiskClass::load(u"SD\\Disk");   // before the children appear
//         ... start the bus driver; it reports a child with that identifier ...
//         ntsim_test::StandInDisk* d = ntsim_test::DiskClass::above(child_pdo);
//         std::vector<UCHAR> data;
//         ntsim_test::SrbResult r = d->read(0, 8, 512, &data);   // READ(10) through an SRB
//         ...
//         ntsim::pnp::remove_all();
//         ntsim_test::DiskClass::unload(disk);
//     });
//
// What it does, as the disk class driver does:
// - AddDevice claims the child with SRB_FUNCTION_CLAIM_DEVICE (AddDevice fails with
//   the claim's status when refused), creates "\Device\StandInDisk<n>" with the link
//   "\??\PhysicalDrive<n>" and attaches above the child; REMOVE_DEVICE releases the
//   claim (SRB_FUNCTION_RELEASE_DEVICE), deletes the link and the device.
// - Every request holds the disk's remove lock while it runs: the test's own calls
//   (execute(), function(), transfer(), read(), write(), device_control()) and every
//   request that reaches the disk's device. From REMOVE_DEVICE on a request fails with
//   STATUS_DEVICE_DOES_NOT_EXIST and never reaches the child; the removal releases the
//   claim, passes itself down and then waits for the requests in flight
//   (IoReleaseRemoveLockAndWait) before the disk's device goes, as the class driver
//   does: a child must end the disk's requests it holds no later than its own removal,
//   or the removal never ends. SURPRISE_REMOVAL does not wait: requests still go down
//   and the child fails them. A StandInDisk* stands for a reference on the disk's
//   device, as a caller above the class driver holds one: the record stays valid
//   (failing every request) after the removal, until the driver is next loaded or
//   unloaded.
// - SRBs go down as IRP_MJ_SCSI requests with the SRB in the stack location
//   (Parameters.Scsi.Srb), OriginalRequest set to the IRP, the data buffer
//   described by an MDL of locked pages that are not mapped (as the I/O manager
//   hands a request's buffer to the class driver), a sense buffer of nonpaged pool for
//   autosense, and the port driver's answers read back: SRB and SCSI status, the
//   bytes transferred, the sense bytes when SRB_STATUS_AUTOSENSE_VALID is set.
// - Data buffers do not always start on a page, as a caller's buffer often does
//   not: the n-th data request of a disk has its buffer start (n % 8) * 512
//   bytes into a page (a fixed rule, so a run repeats).
// - Reads and writes (read(), write(), transfer()) are split as the class driver
//   splits them: once started, the disk asks the child for its adapter
//   descriptor (IOCTL_STORAGE_QUERY_PROPERTY, StorageAdapterProperty) and sends
//   no SRB larger than MaximumTransferLength, nor than MaximumPhysicalPages - 1
//   pages (a buffer not starting on a page spans one page more), and never less
//   than a page; a child that gives no descriptor gets one page per SRB. Every
//   piece is an SRB of its own (its own CDB LBA and count, 10-byte CDBs while
//   the blocks lie below 2^32, else 16-byte ones) in an IRP whose MDL is the ONE
//   MDL of the whole request, with DataBuffer at the piece's offset in it. All
//   pieces go down before the first answer is awaited, as the class driver sends
//   them; the first piece (in order) that fails gives the request its result.
// - Once the child has started: INQUIRY tells whether the medium is removable
//   (FILE_REMOVABLE_MEDIA on its device), the disk interface
//   (GUID_DEVINTERFACE_DISK) is registered on the child and enabled, and the
//   partition manager's "DiskId" (a GUID text, written once) is set under the
//   child's "Device Parameters\Partmgr". SURPRISE_REMOVAL or REMOVE_DEVICE
//   disables the interface.
// - IOCTL_DISK_GET_DRIVE_LAYOUT_EX is answered from the medium's partition table
//   (disk_layout_stand_in.h), read when asked.
// - With `mount_volumes`, the disk also stands in for the volume on its first
//   partition (on removable media, the drive's one volume, whatever the medium):
//   it answers IOCTL_MOUNTDEV_QUERY_DEVICE_NAME and _QUERY_UNIQUE_ID, tells the
//   mount manager (ntsim/mount_manager.h) that the volume arrived once the child
//   started, and that it went at SURPRISE_REMOVAL or REMOVE_DEVICE. The volume is
//   taken as it is when the disk starts; a medium changed while the disk stays is
//   not followed.
// - A removable disk polls its medium with TEST UNIT READY once a second from a timer
//   DPC, from its start until it leaves (disk_class_polling.h). No request waits for
//   the reader to be in D0: the disk does not see the reader's own power state.
// - Create, cleanup, close and other device-control requests that reach its device
//   (a user's pass-through through ntsim_test::UserCaller, for one, or the mount
//   manager's IOCTL_MOUNTDEV_LINK_CREATED) go down to the child unchanged; power
//   requests too. Other PnP requests pass down.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include <nt/kernel.h>

#include "disk_class_polling.h"

namespace ntsim_test {

struct SrbResult {
    NTSTATUS status = STATUS_PENDING;  // the request's final status
    UCHAR srb_status = 0;              // as the port driver left it (with its flag bits)
    UCHAR scsi_status = 0;
    ULONG transferred = 0;             // DataTransferLength after completion
    std::vector<UCHAR> sense;          // the sense bytes returned, when autosense is valid
    PVOID data_buffer = nullptr;       // DataBuffer after completion (CLAIM_DEVICE puts a device there)
    ULONG pieces = 0;                  // the SRBs the request went down as
};

// What a request carries besides its CDB and data.
struct SrbOptions {
    ULONG flags = 0;                      // added to the direction flags (SRB_FLAGS_DISABLE_AUTOSENSE, ...)
    UCHAR sense_length = sizeof(SENSE_DATA);
    UCHAR lun = 0;
    ULONG timeout_s = 10;
    UCHAR queue_tag = 0xFF;  // SP_UNTAGGED, as the class driver sends without tagged queueing
    UCHAR queue_action = SRB_SIMPLE_TAG_REQUEST;
};

class StandInDisk {
public:
    PDEVICE_OBJECT device() const { return device_; }
    PDEVICE_OBJECT lower() const { return lower_; }
    ULONG number() const { return number_; }
    // The disk interface's link ("\??\<instance>#{53f56307-...}"), empty before start.
    const std::u16string& interface_link() const { return interface_; }
    bool removable() const { return removable_; }
    // Media-change polling of a removable disk (disk_class_polling.h).
    MediaChangePolling& polling() { return polling_; }

    // The driver's side of the disk (called from its dispatch routines).
    void arrive();
    void depart();
    // The remove lock over one request: false once the disk is removed (the request
    // then fails with STATUS_DEVICE_DOES_NOT_EXIST); release() after each true.
    bool acquire();
    void release();
    // A device-control request the disk answers itself; *handled false: it goes down.
    NTSTATUS control(PIRP irp, bool* handled);
    // "\??\PhysicalDrive<n>", for a UserCaller.
    std::u16string link() const;

    // SRB_FUNCTION_EXECUTE_SCSI. `direction` is SRB_FLAGS_DATA_IN, SRB_FLAGS_DATA_OUT
    // or SRB_FLAGS_NO_DATA_TRANSFER; `data` holds what goes out, and receives the
    // `transfer_length` bytes of the buffer after a request that reads (bytes the
    // device did not write stay 0).
    SrbResult execute(const std::vector<UCHAR>& cdb, ULONG direction, std::vector<UCHAR>* data, ULONG transfer_length,
                      const SrbOptions& options = {});
    // A request without CDB or data (SRB_FUNCTION_CLAIM_DEVICE, _RELEASE_DEVICE, _FLUSH, _SHUTDOWN...).
    SrbResult function(UCHAR srb_function);
    // A read or write of whole blocks, split into the SRBs the adapter takes. A
    // failed request reports its first failing piece's status and sense, and the
    // bytes moved up to the end of that piece; `data` receives the whole buffer
    // after a read.
    SrbResult transfer(bool write, ULONGLONG lba, ULONG blocks, ULONG block_size, std::vector<UCHAR>* data);
    SrbResult read(ULONG lba, USHORT blocks, ULONG block_size, std::vector<UCHAR>* data);
    SrbResult write(ULONG lba, const std::vector<UCHAR>& data, ULONG block_size);
    // The most bytes one SRB of a read or write carries (the adapter's limit).
    ULONG max_transfer() const { return max_transfer_; }
    // A device-control request to the child from kernel mode (METHOD_BUFFERED codes;
    // `internal` sends IRP_MJ_INTERNAL_DEVICE_CONTROL), as the class driver and the
    // mount manager send them. `information` receives IoStatus.Information.
    NTSTATUS device_control(ULONG code, const void* in, ULONG in_length, void* out, ULONG out_length,
                            ULONG_PTR* information = nullptr, bool internal = false);

private:
    friend struct DiskClassDriver;
    IO_REMOVE_LOCK remove_lock_{};
    std::atomic<bool> removing_{false};  // REMOVE_DEVICE came: no request from here on
    PDEVICE_OBJECT device_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    ULONG number_ = 0;
    bool removable_ = false;
    bool volume_ = false;  // the mount manager knows its volume
    std::u16string interface_;
    ULONG max_transfer_ = PAGE_SIZE;
    ULONG data_requests_ = 0;  // sets where the next data buffer starts in its page
    void learn_limits();
    // transfer() under the remove lock, in pieces of `piece_blocks`.
    SrbResult transfer_held(bool write, ULONGLONG lba, ULONG blocks, ULONG block_size, ULONG piece_blocks,
                            std::vector<UCHAR>* data);
    MediaChangePolling polling_;
    SrbResult send(UCHAR srb_function, const std::vector<UCHAR>& cdb, ULONG direction, std::vector<UCHAR>* data,
                   ULONG transfer_length, const SrbOptions& options, PDEVICE_OBJECT target);
};

class DiskClass {
public:
    // Loads the driver (service "disk") and binds it to `id`; with `mount_volumes` its
    // disks' volumes go to the mount manager. Inside run().
    static PDRIVER_OBJECT load(const std::u16string& id, bool mount_volumes = false);
    // Unloads it once its devices are removed. Inside run().
    static void unload(PDRIVER_OBJECT driver);
    // The disk device attached above `pdo`, or nullptr.
    static StandInDisk* above(PDEVICE_OBJECT pdo);
};

} // namespace ntsim_test
