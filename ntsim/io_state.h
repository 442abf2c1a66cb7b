// Everything the I/O manager keeps for one simulated machine: IRPs, the object
// namespace (device names, symbolic links, interfaces), per-device and per-driver
// bookkeeping, user memory and the registry. A new kernel starts with an empty one.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "file_namespace.h"
#include "irp_table.h"
#include "registry_store.h"

namespace ntsim::io {

struct DeviceInterface {
    std::u16string link;        // "\??\<instance path with # for \>#{guid}[\reference]"
    PDEVICE_OBJECT pdo;
    bool enabled = false;
    PDRIVER_OBJECT enabled_by = nullptr;
};

struct DeviceRecord {
    std::u16string name;                   // upcased "\Device\X", or empty
    std::u16string given_name;             // the name as the driver gave it
    bool deferred_start_io = false;
    bool non_cancelable_start_io = false;
    int start_io_depth = 0;                // StartIo calls running on this device
    int pending_start_next = 0;            // IoStartNextPacket calls deferred until StartIo returns
    bool pending_start_cancelable = false;
    bool shutdown_registered = false;
    std::map<ULONG, std::vector<UCHAR>> properties;  // DEVICE_REGISTRY_PROPERTY -> bytes
    std::u16string instance_path;          // e.g. "PCI\VEN_1234&DEV_5678\3&11583659&0&E0"
};

struct SymbolicLink {
    std::u16string target;                 // upcased name the link points at
    PDEVICE_OBJECT device = nullptr;       // or, for an enabled device interface, its PDO
    PDRIVER_OBJECT created_by = nullptr;
};

struct UserRange {
    uintptr_t base;                        // first byte given to the caller
    size_t size;
    size_t accessible;
    void* mapping;                         // whole mapping, with its guard page
    size_t mapping_size;
};

} // namespace ntsim::io

struct _IO_WORKITEM {
    PDEVICE_OBJECT Device;
};

namespace ntsim::io {

struct WorkItemRecord {
    PDRIVER_OBJECT driver;
    bool queued = false;
};

// What io_failures.h injects, per routine (indexed by Allocation).
struct FailurePlan {
    struct Routine {
        unsigned countdown = 0; // the call that brings it to 0 fails
        bool always = false;
        size_t injected = 0;
    };
    Routine routines[5]; // by Allocation
};

struct IoState {
    IrpTable irps;
    FailurePlan failures;
    std::map<std::u16string, PDEVICE_OBJECT> names;   // upcased device name -> device
    std::map<std::u16string, SymbolicLink> links;     // upcased link name
    std::map<PDEVICE_OBJECT, DeviceRecord> devices;
    std::vector<DeviceInterface> interfaces;
    std::map<uintptr_t, UserRange> user_memory;       // by base
    std::map<PIO_WORKITEM, WorkItemRecord> work_items;
    // Work routines queued or running, per driver, and the event their last one of a
    // driver sets as it returns (io_work_item.cpp): the driver is unloaded only then.
    std::map<PDRIVER_OBJECT, unsigned> work_in_flight;
    KEVENT work_returned{};
    bool work_returned_ready = false;
    std::set<HANDLE> secured;                         // MmSecureVirtualMemory handles
    std::set<PMDL> mdls;                              // allocated by IoAllocateMdl
    std::set<void*> key_objects;                      // registry key objects behind key handles
    uintptr_t next_secure = 0x1000;
    registry::Store registry;
    files::Namespace files;
};

// The state of the running kernel, created empty for each new kernel. Call with
// table_lock() held.
IoState& state();

} // namespace ntsim::io

namespace ntsim {
class Core;
namespace io {
// Drops the state of a kernel that is going away.
void kernel_ends(Core* kernel);
} // namespace io
} // namespace ntsim
