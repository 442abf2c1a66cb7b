// What the PnP manager does to device nodes, on the PnP thread: identifying a
// new device, binding and adding its driver, assigning resources and starting
// it, enumerating its children, stopping and removing (orderly, surprise and
// safe removal), and the invalidations drivers ask for.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <set>

#include "core.h"
#include "io_device.h"
#include "io_host.h"
#include "pnp_internal.h"
#include "pnp_pci.h"

namespace ntsim::pnp {

namespace {

std::map<std::u16string, PDRIVER_OBJECT> g_bindings;  // upcased identifier

void set_state(Node* n, DeviceState s)
{
    std::lock_guard<std::mutex> guard(tree_lock());
    n->state = s;
}

std::u16string query_text(PDEVICE_OBJECT pdo, UCHAR minor, const std::function<void(IO_STACK_LOCATION&)>& fill)
{
    const Answer a = send_pnp(pdo, minor, fill);
    if (!NT_SUCCESS(a.status) || !a.information)
        return {};
    std::u16string text(reinterpret_cast<const WCHAR*>(a.information));
    ExFreePool(reinterpret_cast<PVOID>(a.information));
    return text;
}

std::vector<std::u16string> query_multi(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type)
{
    const Answer a = send_pnp(pdo, IRP_MN_QUERY_ID, [type](IO_STACK_LOCATION& sp) { sp.Parameters.QueryId.IdType = type; });
    if (!NT_SUCCESS(a.status) || !a.information)
        return {};
    std::vector<std::u16string> list = split_multi(reinterpret_cast<const WCHAR*>(a.information));
    ExFreePool(reinterpret_cast<PVOID>(a.information));
    return list;
}

std::u16string query_id(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type)
{
    return query_text(pdo, IRP_MN_QUERY_ID, [type](IO_STACK_LOCATION& sp) { sp.Parameters.QueryId.IdType = type; });
}

std::u16string query_device_text(PDEVICE_OBJECT pdo, DEVICE_TEXT_TYPE type)
{
    return query_text(pdo, IRP_MN_QUERY_DEVICE_TEXT,
                      [type](IO_STACK_LOCATION& sp) { sp.Parameters.QueryDeviceText.DeviceTextType = type; });
}

// The PnP manager's defaults go in first; the PDO fills its own, the stack above adjusts.
bool query_capabilities(PDEVICE_OBJECT pdo, DEVICE_CAPABILITIES* caps)
{
    std::memset(caps, 0, sizeof *caps);
    caps->Size = sizeof *caps;
    caps->Version = 1;
    caps->Address = 0xFFFFFFFF;
    caps->UINumber = 0xFFFFFFFF;
    return NT_SUCCESS(send_pnp(pdo, IRP_MN_QUERY_CAPABILITIES, [caps](IO_STACK_LOCATION& sp) {
                          sp.Parameters.DeviceCapabilities.Capabilities = caps;
                      }).status);
}

void release_relations(ULONG_PTR information)
{
    auto* rel = reinterpret_cast<PDEVICE_RELATIONS>(information);
    if (!rel)
        return;
    for (ULONG i = 0; i < rel->Count; i++)
        ObDereferenceObject(rel->Objects[i]);
    ExFreePool(rel);
}

void identify(Node* n)
{
    PDEVICE_OBJECT pdo = n->pdo;
    n->device_id = query_id(pdo, BusQueryDeviceID);
    n->hardware_ids = query_multi(pdo, BusQueryHardwareIDs);
    n->compatible_ids = query_multi(pdo, BusQueryCompatibleIDs);
    const std::u16string instance = query_id(pdo, BusQueryInstanceID);
    io::set_device_instance(pdo, n->device_id + u"\\" + instance);
    if (!n->hardware_ids.empty())
        io::set_device_property(pdo, DevicePropertyHardwareID, n->hardware_ids);
    if (!n->compatible_ids.empty())
        io::set_device_property(pdo, DevicePropertyCompatibleIDs, n->compatible_ids);
    const std::u16string description = query_device_text(pdo, DeviceTextDescription);
    if (!description.empty())
        io::set_device_property(pdo, DevicePropertyDeviceDescription, description);
    const std::u16string location = query_device_text(pdo, DeviceTextLocationInformation);
    if (!location.empty())
        io::set_device_property(pdo, DevicePropertyLocationInformation, location);
    DEVICE_CAPABILITIES caps;
    if (query_capabilities(pdo, &caps)) {
        if (caps.Address != 0xFFFFFFFF)
            io::set_device_property(pdo, DevicePropertyAddress, caps.Address);
        if (caps.UINumber != 0xFFFFFFFF)
            io::set_device_property(pdo, DevicePropertyUINumber, caps.UINumber);
    }
    const Answer bus = send_pnp(pdo, IRP_MN_QUERY_BUS_INFORMATION);
    if (NT_SUCCESS(bus.status) && bus.information) {
        auto* info = reinterpret_cast<PPNP_BUS_INFORMATION>(bus.information);
        io::set_device_property(pdo, DevicePropertyBusTypeGuid, &info->BusTypeGuid, sizeof(GUID));
        io::set_device_property(pdo, DevicePropertyLegacyBusType, ULONG(info->LegacyBusType));
        io::set_device_property(pdo, DevicePropertyBusNumber, info->BusNumber);
        ExFreePool(info);
    }
}

PDRIVER_OBJECT find_driver(const Node* n)
{
    for (const auto* list : {&n->hardware_ids, &n->compatible_ids})
        for (const auto& id : *list) {
            auto it = g_bindings.find(io::upcase(id));
            if (it != g_bindings.end())
                return it->second;
        }
    return nullptr;
}

bool add_device(Node* n)
{
    PDRIVER_OBJECT driver = find_driver(n);
    if (!driver || !driver->DriverExtension->AddDevice) {
        set_state(n, DeviceState::NoDriver);
        return false;
    }
    NTSTATUS status;
    {
        io::DriverScope scope(driver);
        status = driver->DriverExtension->AddDevice(driver, n->pdo);
    }
    if (!NT_SUCCESS(status)) {
        set_state(n, DeviceState::StartFailed);
        return false;
    }
    PDEVICE_OBJECT top;
    {
        std::lock_guard<std::mutex> guard(io::table_lock());
        top = io::top_of_stack(n->pdo);
    }
    if (top->Flags & DO_DEVICE_INITIALIZING)
        enter("AddDevice").fail("device " + hex(top) + " still has DO_DEVICE_INITIALIZING after AddDevice");
    n->has_stack = true;
    return true;
}

void enumerate(Node* n);

NTSTATUS start_node(Node* n)
{
    const Answer req = send_pnp(n->pdo, IRP_MN_QUERY_RESOURCE_REQUIREMENTS);
    auto* requirements =
        NT_SUCCESS(req.status) ? reinterpret_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(req.information) : nullptr;
    if (requirements) {
        const Answer filtered = send_pnp(
            n->pdo, IRP_MN_FILTER_RESOURCE_REQUIREMENTS,
            [requirements](IO_STACK_LOCATION& sp) {
                sp.Parameters.FilterResourceRequirements.IoResourceRequirementList = requirements;
            },
            reinterpret_cast<ULONG_PTR>(requirements));
        if (NT_SUCCESS(filtered.status) && filtered.information &&
            filtered.information != reinterpret_cast<ULONG_PTR>(requirements)) {
            ExFreePool(requirements);
            requirements = reinterpret_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(filtered.information);
        }
    }
    PCM_RESOURCE_LIST raw = nullptr, translated = nullptr;
    if (is_pci_pdo(n->pdo))
        pci_assign(n->pdo, requirements, &raw, &translated);
    if (requirements)
        ExFreePool(requirements);
    const Answer started = send_pnp(n->pdo, IRP_MN_START_DEVICE, [raw, translated](IO_STACK_LOCATION& sp) {
        sp.Parameters.StartDevice.AllocatedResources = raw;
        sp.Parameters.StartDevice.AllocatedResourcesTranslated = translated;
    });
    if (raw)
        ExFreePool(raw);
    if (translated)
        ExFreePool(translated);
    if (!NT_SUCCESS(started.status)) {
        // A stack that fails to start is torn down at once.
        send_pnp(n->pdo, IRP_MN_REMOVE_DEVICE);
        n->has_stack = false;
        set_state(n, DeviceState::StartFailed);
        return started.status;
    }
    set_state(n, DeviceState::Started);
    DEVICE_CAPABILITIES caps;
    query_capabilities(n->pdo, &caps);
    send_pnp(n->pdo, IRP_MN_QUERY_PNP_DEVICE_STATE);
    enumerate(n);
    return STATUS_SUCCESS;
}

// Whether a new device is started after its driver was added (add_machine says no).
enum class Then { start, stay_added };

NTSTATUS bring_up(Node* n, Then then = Then::start)
{
    identify(n);
    if (!add_device(n))
        return STATUS_UNSUCCESSFUL;
    if (then == Then::stay_added) {
        set_state(n, DeviceState::Added);
        return STATUS_SUCCESS;
    }
    return start_node(n);
}

bool still_exists(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::mutex> guard(io::table_lock());
    return io::record_of(pdo) != nullptr;
}

// Nodes whose REMOVE_DEVICE waits (Node::removal_deferred). Counted before a
// node's handles are, so that a close racing with the decision to wait always
// sees a waiting removal and has the PnP thread look again.
std::atomic<int> g_deferred{0};
// remove_all(): the test is ending and nothing waits any more.
bool g_ending = false;

// File objects open on any device of the node's stack (each holds its device's
// ReferenceCount from its create until its close).
LONG open_handles(const Node* n)
{
    std::lock_guard<std::mutex> guard(io::table_lock());
    LONG count = 0;
    for (PDEVICE_OBJECT device = n->pdo; device; device = device->AttachedDevice)
        count += device->ReferenceCount;
    return count;
}

// As on Windows, a stack the hardware left (SurpriseRemoved) gets REMOVE_DEVICE
// only once every handle open on it is closed; until then its drivers fail new
// I/O and still serve cleanup and close. A parent's REMOVE_DEVICE waits for its
// children's, whatever removed it.
bool removal_waits(const Node* n)
{
    if (g_ending)
        return false;
    for (const Node* child : n->children)
        if (child->removal_deferred)
            return true;
    return n->state == DeviceState::SurpriseRemoved && open_handles(n) > 0;
}

// REMOVE_DEVICE to a node whose children are removed. A device that is not gone
// and whose bus driver keeps its PDO (it is still there) keeps its node, removed
// and without a driver, until its bus reports it missing or its parent is
// removed: then it gets REMOVE_DEVICE again, as on Windows.
void send_remove(Node* n)
{
    const bool gone = n->gone_at_removal;
    n->removal_deferred = false;
    n->gone_at_removal = false;
    --g_deferred;
    // The bus driver hears of the removal even when no function driver was added:
    // a PDO that is gone is deleted then.
    // The PnP manager's own reference keeps the PDO's memory while its bus driver
    // deletes it and the drivers above detach.
    PDEVICE_OBJECT pdo = n->pdo;
    ObReferenceObject(pdo);
    const bool pci = is_pci_pdo(pdo);
    send_pnp(pdo, IRP_MN_REMOVE_DEVICE);
    n->has_stack = false;
    set_state(n, DeviceState::Removed);
    // A PCI function keeps its node while the machine has it (remove_all ends it).
    const bool keep = pci ? is_pci_pdo(pdo) : !gone && still_exists(pdo);
    if (keep) {
        ObDereferenceObject(pdo);
        return;
    }
    const bool referenced = n->holds_reference;
    {
        std::lock_guard<std::mutex> guard(tree_lock());
        drop_node(n);
    }
    if (referenced)
        ObDereferenceObject(pdo);
    ObDereferenceObject(pdo);
}

// Removal of the device and, children first, everything below it, then
// REMOVE_DEVICE at once or once the handles are closed (removal_waits).
// `surprise`: the hardware went away (SURPRISE_REMOVAL first). `gone`: the device
// left its bus (its parent no longer reports it, or the parent itself goes away).
void remove_subtree(Node* n, bool surprise, bool gone)
{
    const std::vector<Node*> children = n->children;
    for (Node* child : children)
        remove_subtree(child, surprise, true);
    if (surprise && n->state != DeviceState::SurpriseRemoved) {
        // Only a stack a function driver started hears of it; a driverless or
        // never-started device still waits for its handles below.
        if (n->has_stack && n->state != DeviceState::Added)
            send_pnp(n->pdo, IRP_MN_SURPRISE_REMOVAL);
        set_state(n, DeviceState::SurpriseRemoved);
    }
    n->gone_at_removal = n->gone_at_removal || gone;
    if (!n->removal_deferred) {
        n->removal_deferred = true;
        ++g_deferred;
    }
    if (!removal_waits(n))
        send_remove(n);
}

void enumerate(Node* n)
{
    if (n->state != DeviceState::Started)
        return;
    const Answer a = send_pnp(n->pdo, IRP_MN_QUERY_DEVICE_RELATIONS,
                              [](IO_STACK_LOCATION& sp) { sp.Parameters.QueryDeviceRelations.Type = BusRelations; });
    if (!NT_SUCCESS(a.status))
        return;  // the stack keeps its children as they were
    auto* rel = reinterpret_cast<PDEVICE_RELATIONS>(a.information);
    std::set<PDEVICE_OBJECT> reported;
    std::vector<Node*> fresh;
    for (ULONG i = 0; rel && i < rel->Count; i++) {
        PDEVICE_OBJECT child = rel->Objects[i];
        if (!reported.insert(child).second) {
            ObDereferenceObject(child);
            continue;
        }
        std::lock_guard<std::mutex> guard(tree_lock());
        Node* known = node_of(child);
        if (known && known->parent == n) {
            ObDereferenceObject(child);  // the node keeps the reference it took first
            continue;
        }
        Node* node = add_node(child, n);
        node->holds_reference = true;
        fresh.push_back(node);
    }
    if (rel)
        ExFreePool(rel);
    const std::vector<Node*> before = n->children;
    for (Node* child : before)
        if (!reported.count(child->pdo))
            remove_subtree(child, true, true);
    for (Node* node : fresh)
        bring_up(node);
}

Node* node_or_fail(PDEVICE_OBJECT pdo, const char* what)
{
    std::lock_guard<std::mutex> guard(tree_lock());
    Node* n = node_of(pdo);
    if (!n)
        enter(what).fail("device " + hex(pdo) + " has no device node");
    return n;
}

std::vector<Node*> post_order(Node* n)
{
    std::vector<Node*> out;
    for (Node* child : n->children) {
        const std::vector<Node*> below = post_order(child);
        out.insert(out.end(), below.begin(), below.end());
    }
    out.push_back(n);
    return out;
}

// Every node, children before parents (tree_lock() held).
std::vector<Node*> all_post_order()
{
    std::vector<Node*> out;
    for (Node* root : root_nodes())
        for (Node* n : post_order(root))
            out.push_back(n);
    return out;
}

// On the PnP thread after a last close: every waiting removal whose stack has no
// handle open and whose children are removed goes on, children first.
void resume_deferred_removals()
{
    std::vector<Node*> order;
    {
        std::lock_guard<std::mutex> guard(tree_lock());
        order = all_post_order();
    }
    for (Node* n : order)
        if (n->removal_deferred && !removal_waits(n))
            send_remove(n);
}

NTSTATUS orderly_remove(Node* n)
{
    const std::vector<Node*> order = post_order(n);
    std::vector<Node*> queried;
    for (Node* m : order) {
        // A surprise-removed stack waiting for its handles is past any query.
        if (!m->has_stack || m->state == DeviceState::Added || m->state == DeviceState::SurpriseRemoved)
            continue;
        queried.push_back(m);
        const NTSTATUS status = send_pnp(m->pdo, IRP_MN_QUERY_REMOVE_DEVICE).status;
        if (!NT_SUCCESS(status)) {
            for (auto it = queried.rbegin(); it != queried.rend(); ++it)
                send_pnp((*it)->pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
            return status;
        }
        set_state(m, DeviceState::QueryRemoved);
    }
    remove_subtree(n, false, false);
    return STATUS_SUCCESS;
}

void rescan_machine(Then then = Then::start)
{
    const std::vector<uint32_t> present = pci_scan();
    std::vector<Node*> roots;
    {
        std::lock_guard<std::mutex> guard(tree_lock());
        roots = root_nodes();
    }
    std::set<uint32_t> known;
    for (Node* root : roots) {
        const uint32_t bdf = pci_bdf(root->pdo);
        if (std::find(present.begin(), present.end(), bdf) != present.end()) {
            known.insert(bdf);
            continue;
        }
        pci_mark_missing(root->pdo);
        remove_subtree(root, true, true);
    }
    for (uint32_t bdf : present) {
        if (known.count(bdf))
            continue;
        PDEVICE_OBJECT pdo = pci_create_pdo(bdf);
        if (!pdo)
            continue;
        Node* n;
        {
            std::lock_guard<std::mutex> guard(tree_lock());
            n = add_node(pdo, nullptr);
        }
        bring_up(n, then);
    }
}

} // namespace

std::vector<Node*> started_post_order()
{
    std::vector<Node*> out;
    for (Node* n : all_post_order())
        if (n->has_stack && n->state == DeviceState::Started)
            out.push_back(n);
    return out;
}

void bind_driver(const std::u16string& id, PDRIVER_OBJECT driver) { g_bindings[io::upcase(id)] = driver; }

void enumerate_machine()
{
    pci_driver();
    run_sync([] {
        pci_create_bridges();
        rescan_machine();
    });
}

void add_machine()
{
    pci_driver();
    run_sync([] { rescan_machine(Then::stay_added); });
}

void rescan() { run_sync([] { rescan_machine(); }); }

PDEVICE_OBJECT pci_pdo(uint8_t bus, uint8_t dev, uint8_t fn)
{
    return pci_pdo_of_bdf(uint32_t(bus) << 8 | uint32_t(dev & 0x1F) << 3 | (fn & 7));
}

NTSTATUS stop(PDEVICE_OBJECT pdo)
{
    NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
    run_sync([&] {
        Node* n = node_or_fail(pdo, "pnp::stop");
        if (!n || n->state != DeviceState::Started)
            return;
        status = send_pnp(pdo, IRP_MN_QUERY_STOP_DEVICE).status;
        if (!NT_SUCCESS(status)) {
            send_pnp(pdo, IRP_MN_CANCEL_STOP_DEVICE);
            return;
        }
        set_state(n, DeviceState::QueryStopped);
        status = send_pnp(pdo, IRP_MN_STOP_DEVICE).status;
        set_state(n, DeviceState::Stopped);
    });
    return status;
}

NTSTATUS start(PDEVICE_OBJECT pdo)
{
    NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
    run_sync([&] {
        Node* n = node_or_fail(pdo, "pnp::start");
        if (!n || n->removal_deferred)
            return;
        if (n->state == DeviceState::Stopped || n->state == DeviceState::Added)
            status = start_node(n);
        else if (!n->has_stack)
            status = bring_up(n);
    });
    return status;
}

NTSTATUS remove(PDEVICE_OBJECT pdo)
{
    NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
    run_sync([&] {
        if (Node* n = node_or_fail(pdo, "pnp::remove"))
            status = orderly_remove(n);
    });
    return status;
}

NTSTATUS eject(PDEVICE_OBJECT pdo)
{
    NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
    run_sync([&] {
        Node* n = node_or_fail(pdo, "pnp::eject");
        if (!n)
            return;
        for (DEVICE_RELATION_TYPE type : {RemovalRelations, EjectionRelations}) {
            const Answer a = send_pnp(pdo, IRP_MN_QUERY_DEVICE_RELATIONS,
                                      [type](IO_STACK_LOCATION& sp) { sp.Parameters.QueryDeviceRelations.Type = type; });
            if (NT_SUCCESS(a.status))
                release_relations(a.information);
        }
        DEVICE_CAPABILITIES caps;
        const bool ejectable = query_capabilities(pdo, &caps) && caps.EjectSupported;
        ObReferenceObject(pdo);
        status = orderly_remove(n);
        // An ejectable device, its drivers removed, is ejected by its bus driver;
        // the bus then reports it missing and its PDO gets its last REMOVE_DEVICE.
        if (NT_SUCCESS(status) && ejectable && still_exists(pdo))
            status = send_pnp(pdo, IRP_MN_EJECT).status;
        ObDereferenceObject(pdo);
    });
    return status;
}

void surprise_remove(PDEVICE_OBJECT pdo)
{
    run_sync([&] {
        Node* n = node_or_fail(pdo, "pnp::surprise_remove");
        if (!n)
            return;
        if (is_pci_pdo(pdo) && (cfg_read(pci_bdf(pdo), 0, 2) & 0xFFFF) == PCI_INVALID_VENDORID)
            pci_mark_missing(pdo);
        remove_subtree(n, true, false);
    });
}

void last_handle_closed()
{
    if (g_deferred > 0)
        post(resume_deferred_removals);
}

NTSTATUS usage_notification(PDEVICE_OBJECT pdo, DEVICE_USAGE_NOTIFICATION_TYPE type, bool in_path)
{
    NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
    run_sync([&] {
        status = send_pnp(pdo, IRP_MN_DEVICE_USAGE_NOTIFICATION, [&](IO_STACK_LOCATION& sp) {
                     sp.Parameters.UsageNotification.InPath = in_path;
                     sp.Parameters.UsageNotification.Type = type;
                 }).status;
    });
    return status;
}

void remove_all()
{
    run_sync([] {
        std::vector<Node*> roots, nodes;
        {
            std::lock_guard<std::mutex> guard(tree_lock());
            roots = root_nodes();
            nodes = all_post_order();
        }
        // A handle the test left open on a surprise-removed stack is a leak: it is
        // reported, left to its owner, and the waiting removal goes on without it.
        for (Node* n : nodes)
            if (n->removal_deferred && n->state == DeviceState::SurpriseRemoved)
                if (const LONG open = open_handles(n))
                    enter("pnp::remove_all")
                        .fail("handle still open on the stack of " + hex(n->pdo) + " (" + std::to_string(open) +
                              ") at the end; its REMOVE_DEVICE after the surprise removal is sent without the close");
        g_ending = true;
        for (Node* root : roots) {
            remove_subtree(root, false, true);
            std::lock_guard<std::mutex> guard(tree_lock());
            if (Node* left = node_of(root->pdo)) {
                PDEVICE_OBJECT pdo = left->pdo;
                drop_node(left);
                pci_delete_pdo(pdo);
            }
        }
        g_ending = false;
    });
    pci_unload();
    g_bindings.clear();
}

} // namespace ntsim::pnp

using namespace ntsim;
using namespace ntsim::pnp;

extern "C" {

VOID NTAPI IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type)
{
    if (Type != BusRelations)
        return;  // only bus relations change the tree here
    post([DeviceObject] {
        Node* n;
        {
            std::lock_guard<std::mutex> guard(tree_lock());
            n = node_of(DeviceObject);
        }
        if (n)
            enumerate(n);
    });
}

VOID NTAPI IoInvalidateDeviceState(PDEVICE_OBJECT PhysicalDeviceObject)
{
    post([PhysicalDeviceObject] {
        Node* n;
        {
            std::lock_guard<std::mutex> guard(tree_lock());
            n = node_of(PhysicalDeviceObject);
        }
        if (!n || n->state != DeviceState::Started)
            return;
        const Answer a = send_pnp(n->pdo, IRP_MN_QUERY_PNP_DEVICE_STATE);
        // A device that reports itself failed or removed is surprise-removed.
        if (NT_SUCCESS(a.status) && (a.information & (PNP_DEVICE_FAILED | PNP_DEVICE_REMOVED)))
            remove_subtree(n, true, false);
    });
}

} // extern "C"
