// What the Plug and Play manager's files share inside ntsim: the device tree,
// the PnP thread, synchronous requests to a device stack, and the PCI bus driver.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pnp_manager.h"

namespace ntsim::pnp {

struct Node {
    PDEVICE_OBJECT pdo = nullptr;
    Node* parent = nullptr;            // nullptr: a PCI function on the root bus
    std::vector<Node*> children;
    DeviceState state = DeviceState::NoDriver;
    bool has_stack = false;            // a function driver was added (AddDevice succeeded)
    bool holds_reference = false;      // the reference taken from a relations answer
    // REMOVE_DEVICE waits: the stack was surprise-removed and still has handles
    // open, or a child's REMOVE_DEVICE waits (children go first).
    bool removal_deferred = false;
    bool gone_at_removal = false;      // the waiting removal's device has left its bus
    std::u16string device_id;
    std::vector<std::u16string> hardware_ids, compatible_ids;
};

// The tree (guarded by tree_lock(); never held while driver code runs).
std::mutex& tree_lock();
Node* node_of(PDEVICE_OBJECT pdo);
Node* add_node(PDEVICE_OBJECT pdo, Node* parent);
void drop_node(Node* node);   // and unlinks it from its parent
std::vector<Node*> root_nodes();
// Started nodes, children before parents (the order of sleep and removal).
std::vector<Node*> started_post_order();

// The I/O manager released the last file object open on a device: a
// surprise-removed stack that waited for it gets its REMOVE_DEVICE on the PnP thread.
void last_handle_closed();

// Runs `action` on the PnP thread after what is queued there; run_sync waits for it
// (inline when already on the PnP thread).
void post(std::function<void()> action);
void run_sync(const std::function<void()>& action);

// A request sent to the top of a PDO's stack at PASSIVE_LEVEL, waited for.
struct Answer {
    NTSTATUS status;
    ULONG_PTR information;
};
// Status starts as STATUS_NOT_SUPPORTED and Information as `information`.
Answer send_irp(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor, const std::function<void(IO_STACK_LOCATION&)>& fill = {},
               ULONG_PTR information = 0);
Answer send_pnp(PDEVICE_OBJECT pdo, UCHAR minor, const std::function<void(IO_STACK_LOCATION&)>& fill = {},
               ULONG_PTR information = 0);
// Whether the device is in the stack of a PDO whose REMOVE_DEVICE is going down
// it now: the drivers of that stack delete their devices there, each while the
// drivers above still detach from it.
bool removal_in_flight(PDEVICE_OBJECT device);

// The PCI bus driver (PDO side).
PDRIVER_OBJECT pci_driver();          // loaded at first use
void pci_unload();
// Functions with the given header type (type 0 by default, PCI_BRIDGE_TYPE for
// bridges) the machine has now, as bus << 8 | dev << 3 | fn.
std::vector<uint32_t> pci_scan(uint8_t header_type = PCI_DEVICE_TYPE);
PDEVICE_OBJECT pci_create_pdo(uint32_t bdf);
uint32_t pci_bdf(PDEVICE_OBJECT pdo);   // of a PCI PDO
bool is_pci_pdo(PDEVICE_OBJECT pdo);
// The function is gone from the machine: its PDO is deleted at its next removal.
void pci_mark_missing(PDEVICE_OBJECT pdo);
void pci_delete_pdo(PDEVICE_OBJECT pdo);
bool messages_allowed();
// Raw and translated resources for a START_DEVICE of a PCI PDO from its (filtered)
// requirements; the lists are pool the caller frees.
void pci_assign(PDEVICE_OBJECT pdo, const IO_RESOURCE_REQUIREMENTS_LIST* requirements, PCM_RESOURCE_LIST* raw,
                PCM_RESOURCE_LIST* translated);

// Pool multi-string (as QUERY_ID answers hold) to a list, and a list to pool.
std::vector<std::u16string> split_multi(const WCHAR* multi);
PWCHAR pool_text(const std::u16string& text);   // NUL-terminated
PWCHAR pool_multi(const std::vector<std::u16string>& list);

} // namespace ntsim::pnp
