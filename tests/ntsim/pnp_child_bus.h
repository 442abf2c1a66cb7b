// A small bus driver for the PnP manager's tests, bound to the stand-in PCI
// function: its function device reports child disks (one per plugged slot) in
// its bus relations, and each child PDO answers identity, capability and
// removal requests, SRBs (a RAM disk of kBlocks blocks with autosense on
// errors), SCSI pass-through and storage property queries (device and
// adapter), as a storage bus
// driver's children do. Every PnP request a child gets is recorded, and power
// requests of the whole tree go into one log.
#pragma once

#include <string>
#include <vector>

#include <nt/kernel.h>

namespace child_bus {

constexpr ULONG kSlots = 3;
constexpr ULONG kBlockSize = 512;
constexpr ULONG kBlocks = 64;
constexpr const char16_t* kChildId = u"STANDIN\\Disk";

struct Slot {
    bool present = false;           // the bus reports it
    bool eject_supported = false;   // its capabilities say so
    PDEVICE_OBJECT pdo = nullptr;   // while the bus driver has a PDO for it
    bool claimed = false;           // SRB_FUNCTION_CLAIM_DEVICE taken
    std::vector<UCHAR> minors;      // PnP requests the child got, in order
    std::vector<UCHAR> blocks;      // the RAM disk
    // The adapter descriptor's limits (StorageAdapterProperty); 0 pages: no descriptor.
    ULONG max_transfer = 0x10000;
    ULONG max_pages = 17;
    // Each SRB with data that reached the child: its CDB, its DataBuffer's offset in
    // the IRP's MDL and its length, and the MDL itself.
    struct Piece {
        std::vector<UCHAR> cdb;
        ULONG offset;
        ULONG length;
        PMDL mdl;
    };
    std::vector<Piece> pieces;
    // The medium TEST UNIT READY reports: present, or NOT READY / medium not present;
    // `changed` is answered once as UNIT ATTENTION / medium may have changed.
    bool medium = true;
    bool changed = false;
    std::vector<KIRQL> tur_irqls;   // the IRQL each TEST UNIT READY came at (read: tur_irqls())
    bool hold_tur = false;          // TEST UNIT READY stays pending until release_tur()
    PIRP held_tur = nullptr;
};

NTSTATUS NTAPI entry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

// Forgets every slot and both logs (before a test).
void reset();
Slot& slot(ULONG index);
// The hardware side: a disk appears in, or leaves, a slot. The bus learns of it
// at its next enumeration (invalidate()).
void plug(ULONG index, bool eject_supported = false);
void unplug(ULONG index);
// A copy of the slot's tur_irqls, taken as the disk's timer may be adding one.
std::vector<KIRQL> tur_irqls(ULONG index);
// Completes the TEST UNIT READY the slot holds (hold_tur), with its medium's answer.
void release_tur(ULONG index);
// IoInvalidateDeviceRelations(BusRelations) on the bus's PDO, as the driver does
// when it sees a change.
void invalidate();

// "bus" or "child<n>", the request ("query S3", "set S0", "set D3", ...), in order.
const std::vector<std::string>& power_log();
// "bus" or "child<n>" and what reached it of a removal, in order: "surprise" and
// "remove" (the PnP requests), "cleanup" and "close" (a handle on a child going).
const std::vector<std::string>& removal_log();

} // namespace child_bus
