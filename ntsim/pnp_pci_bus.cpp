// The PCI bus driver ("\Driver\pci"): a PDO per function of the machine and its
// answers to Plug and Play requests: identifiers from configuration space,
// capability defaults, the bus and D3cold interfaces, resource requirements,
// and the function's decoding, bus mastering and MSI at start and stop.
// Requests it has no answer for complete with the status they carry.
#include <cstdio>
#include <cstring>
#include <map>

#include "core.h"
#include "io_host.h"
#include "io_internal.h"
#include "pnp_internal.h"
#include "pnp_pci.h"

namespace ntsim::pnp {

namespace {

// {C8EBDFB0-B510-11D0-80E5-00A0C92542E3}
constexpr GUID kBusTypePci = {0xC8EBDFB0, 0xB510, 0x11D0, {0x80, 0xE5, 0x00, 0xA0, 0xC9, 0x25, 0x42, 0xE3}};

// Guards g_functions and the records in it, not g_driver or g_messages_allowed. It is not
// recursive, so nothing that runs while it is held may call pci_record, pci_update, pci_bdf or the
// other lookups below.
std::mutex g_lock;
PDRIVER_OBJECT g_driver = nullptr;
// Being a key here is what makes a device a PCI PDO for is_pci_pdo and the record lookups. The map
// is ordered by pointer, so walks over it do not follow bus order.
std::map<PDEVICE_OBJECT, PciFunction> g_functions;
bool g_messages_allowed = true;

// `digits` is a minimum width: 0x2A with 4 digits gives "002A", and a wider value is printed in
// full rather than cut. A 32-bit value needs at most 8 digits, so callers passing up to 8 stay
// within the buffer.
std::u16string hex(uint32_t value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return std::u16string(text, text + std::strlen(text));
}

// Pieces of the identifier strings, already as upper-case hex text. cc6 is the whole class code
// (class, subclass, programming interface) and cc4 leaves the programming interface out.
struct Identity {
    std::u16string ven, dev, subsys, rev, cc6, cc4;
};

// Reads three configuration dwords afresh on each call. With 0x01080203 at offset 8, the low byte
// gives rev "03", the upper 24 bits give cc6 "010802" and the upper 16 give cc4 "0108". The dword
// at 0x2C is printed whole, which puts the subsystem ID before the subsystem vendor.
Identity identity(uint32_t bdf)
{
    const uint32_t ids = cfg_read(bdf, 0, 4);
    const uint32_t klass = cfg_read(bdf, 0x08, 4);
    const uint32_t sub = cfg_read(bdf, 0x2C, 4);
    return {hex(ids & 0xFFFF, 4), hex(ids >> 16, 4), hex(sub, 8),
            hex(klass & 0xFF, 2), hex(klass >> 8, 6), hex(klass >> 16, 4)};
}

// Ordered from the most specific match to the least, which decides which binding wins. The first
// entry also serves as the device ID in query_id and pci_instance_path, so moving it changes the
// identity of the device.
std::vector<std::u16string> hardware_ids(const Identity& i)
{
    const std::u16string base = u"PCI\\VEN_" + i.ven + u"&DEV_" + i.dev;
    return {base + u"&SUBSYS_" + i.subsys + u"&REV_" + i.rev, base + u"&SUBSYS_" + i.subsys,
            base + u"&CC_" + i.cc6, base + u"&CC_" + i.cc4};
}

// Fallback matches, tried after the hardware identifiers. The last two carry no vendor, so a class
// driver bound to PCI\CC_0108 serves a controller of any maker, but only when nothing more
// specific is bound.
std::vector<std::u16string> compatible_ids(const Identity& i)
{
    const std::u16string ven = u"PCI\\VEN_" + i.ven;
    return {ven + u"&DEV_" + i.dev + u"&REV_" + i.rev, ven + u"&DEV_" + i.dev, ven + u"&CC_" + i.cc6,
            ven + u"&CC_" + i.cc4, ven, u"PCI\\CC_" + i.cc6, u"PCI\\CC_" + i.cc4};
}

std::u16string narrow_to_wide(const char* text) { return std::u16string(text, text + std::strlen(text)); }

// As on Windows, the middle part stands for the parent bus (here its number on a
// fixed base, where Windows hashes the bridge's path) and the last for device and
// function: two like functions at the same slot of two buses get instance paths
// of their own.
std::u16string instance_id(uint32_t bdf) { return u"3&" + hex(0x11583658 + (bdf >> 8), 8) + u"&0&" + hex(bdf & 0xFF, 2); }

// The answer is a pool string handed over through `info`. On an unknown type or a failed
// allocation `info` stays untouched, and dispatch_pnp turns STATUS_NOT_SUPPORTED back into the
// status the request came with.
NTSTATUS query_id(uint32_t bdf, BUS_QUERY_ID_TYPE type, ULONG_PTR* info)
{
    const Identity i = identity(bdf);
    PWCHAR answer;
    switch (type) {
    case BusQueryDeviceID:
        answer = pool_text(hardware_ids(i)[0]);
        break;
    case BusQueryHardwareIDs:
        answer = pool_multi(hardware_ids(i));
        break;
    case BusQueryCompatibleIDs:
        answer = pool_multi(compatible_ids(i));
        break;
    case BusQueryInstanceID:
        answer = pool_text(instance_id(bdf));
        break;
    default:
        return STATUS_NOT_SUPPORTED;
    }
    if (!answer)
        return STATUS_INSUFFICIENT_RESOURCES;
    *info = reinterpret_cast<ULONG_PTR>(answer);
    return STATUS_SUCCESS;
}

// Same contract as query_id: a pool string in `info` on success, nothing written otherwise. For
// the location, bdf 0x0219 splits into bus 2, device 3 (0x19 >> 3) and function 1 (0x19 & 7).
NTSTATUS query_text(uint32_t bdf, DEVICE_TEXT_TYPE type, ULONG_PTR* info)
{
    char text[64];
    if (type == DeviceTextDescription)
        std::snprintf(text, sizeof text, "PCI Device");
    else if (type == DeviceTextLocationInformation)
        std::snprintf(text, sizeof text, "PCI bus %u, device %u, function %u", bdf >> 8, (bdf >> 3) & 0x1F, bdf & 7);
    else
        return STATUS_NOT_SUPPORTED;
    PWCHAR answer = pool_text(narrow_to_wide(text));
    if (!answer)
        return STATUS_INSUFFICIENT_RESOURCES;
    *info = reinterpret_cast<ULONG_PTR>(answer);
    return STATUS_SUCCESS;
}

// Defaults from the PM capability: D1/D2 support, wake from the states PME works in.
NTSTATUS query_capabilities(uint32_t bdf, PDEVICE_CAPABILITIES caps)
{
    // The caller allocates and initialises the structure; a wrong version or a size too small to
    // hold the fields written below is refused before anything is touched.
    if (!caps || caps->Version != 1 || caps->Size < sizeof(DEVICE_CAPABILITIES))
        return STATUS_UNSUCCESSFUL;
    const uint8_t pm = find_capability(bdf, PCI_CAPABILITY_ID_POWER_MANAGEMENT);
    // The PM capabilities word sits 2 bytes into the capability. Without the capability pmc is 0,
    // so every support and wake bit below comes out clear.
    const uint32_t pmc = pm ? cfg_read(bdf, uint16_t(pm + 2), 2) : 0;
    caps->DeviceD1 = (pmc >> 9) & 1;
    caps->DeviceD2 = (pmc >> 10) & 1;
    caps->WakeFromD0 = (pmc >> 11) & 1;
    caps->WakeFromD1 = (pmc >> 12) & 1;
    caps->WakeFromD2 = (pmc >> 13) & 1;
    // PME has separate bits for D3hot (14) and D3cold (15), while the structure has a single D3
    // flag, so either one sets it. A pmc of 0xC800 (bits 15, 14 and 11) means wake from D0 and D3,
    // with neither D1 nor D2 supported.
    caps->WakeFromD3 = (pmc >> 14) & 1 || (pmc >> 15) & 1;
    // Device number in the high 16 bits, function in the low 16: device 3, function 1 gives
    // 0x00030001. set_location_properties stores the same encoding, so the two must change
    // together.
    caps->Address = ((bdf >> 3) & 0x1F) << 16 | (bdf & 7);
    caps->UINumber = (bdf >> 3) & 0x1F;
    caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; s++)
        caps->DeviceState[s] = PowerDeviceD3;
    // D3 is the state every sleeping state maps to above, so wake from S3 is offered only when PME
    // works from D3. With the 0xC800 example this gives SystemWake S3 and DeviceWake D3.
    caps->SystemWake = caps->WakeFromD3 ? PowerSystemSleeping3 : PowerSystemUnspecified;
    caps->DeviceWake = caps->WakeFromD3 ? PowerDeviceD3 : caps->WakeFromD0 ? PowerDeviceD0 : PowerDeviceUnspecified;
    return STATUS_SUCCESS;
}

// --- BUS_INTERFACE_STANDARD ---------------------------------------------------

VOID NTAPI interface_reference(PVOID context)
{
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_functions.find(static_cast<PDEVICE_OBJECT>(context));
    if (it != g_functions.end())
        it->second.interface_references++;
}

// Reports a failure when the count is already zero, and also when the record is gone. A driver
// must therefore give its interface back before the PDO is deleted.
VOID NTAPI interface_dereference(PVOID context)
{
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_functions.find(static_cast<PDEVICE_OBJECT>(context));
    if (it == g_functions.end() || it->second.interface_references == 0) {
        enter("InterfaceDereference").fail("interface of device " + ntsim::hex(context) + " dereferenced once too often");
        return;
    }
    it->second.interface_references--;
}

// Configuration access in naturally aligned pieces, bounded by the 4 KiB space.
ULONG bus_data_at(uint32_t bdf, ULONG type, PVOID buffer, ULONG offset, ULONG length, bool write)
{
    if (type != PCI_WHICHSPACE_CONFIG || offset >= PCI_EXTENDED_CONFIG_LENGTH)
        return 0;
    // The offset was checked to be below the limit, so this subtraction cannot wrap, and every
    // offset used in the loop fits the 16-bit cast.
    length = std::min<ULONG>(length, PCI_EXTENDED_CONFIG_LENGTH - offset);
    auto* bytes = static_cast<UCHAR*>(buffer);
    ULONG done = 0;
    while (done < length) {
        const ULONG at = offset + done;
        // Takes the widest access that is both aligned and still wanted. Seven bytes from offset 1
        // become one byte at 1, a word at 2 and a dword at 4, so no access crosses a dword
        // boundary.
        unsigned size = (at % 4 == 0 && length - done >= 4) ? 4 : (at % 2 == 0 && length - done >= 2) ? 2 : 1;
        if (write) {
            // Must start at zero, because a 1- or 2-byte piece fills only the low bytes of the
            // value.
            uint32_t value = 0;
            std::memcpy(&value, bytes + done, size);
            cfg_write(bdf, uint16_t(at), size, value);
        } else {
            const uint32_t value = cfg_read(bdf, uint16_t(at), size);
            std::memcpy(bytes + done, &value, size);
        }
        done += size;
    }
    return done;
}

// The context is the PDO that query_interface stored in the interface, which is how a driver's
// call finds its function.
ULONG bus_data(PVOID context, ULONG type, PVOID buffer, ULONG offset, ULONG length, bool write)
{
    return bus_data_at(pci_bdf(static_cast<PDEVICE_OBJECT>(context)), type, buffer, offset, length, write);
}

ULONG NTAPI get_bus_data(PVOID context, ULONG type, PVOID buffer, ULONG offset, ULONG length)
{
    return bus_data(context, type, buffer, offset, length, false);
}

ULONG NTAPI set_bus_data(PVOID context, ULONG type, PVOID buffer, ULONG offset, ULONG length)
{
    return bus_data(context, type, buffer, offset, length, true);
}

BOOLEAN NTAPI translate_bus_address(PVOID, PHYSICAL_ADDRESS bus_address, ULONG, PULONG, PPHYSICAL_ADDRESS translated)
{
    *translated = bus_address;  // the machine's buses see physical addresses as they are
    return TRUE;
}

PDMA_ADAPTER NTAPI get_dma_adapter(PVOID context, PDEVICE_DESCRIPTION description, PULONG map_registers)
{
    return IoGetDmaAdapter(static_cast<PDEVICE_OBJECT>(context), description, map_registers);
}

// STATUS_NOT_SUPPORTED means "not an interface of this driver" and makes dispatch_pnp keep the
// status the request carries. A known interface with too small a size or too old a version is a
// real failure and replaces that status.
NTSTATUS query_interface(PDEVICE_OBJECT pdo, IO_STACK_LOCATION& sp)
{
    auto& q = sp.Parameters.QueryInterface;
    if (!q.InterfaceType || !q.Interface)
        return STATUS_NOT_SUPPORTED;
    if (std::memcmp(q.InterfaceType, &GUID_BUS_INTERFACE_STANDARD, sizeof(GUID)) == 0) {
        if (q.Size < sizeof(BUS_INTERFACE_STANDARD) || q.Version < 1)
            return STATUS_INVALID_PARAMETER;
        auto* bus = reinterpret_cast<PBUS_INTERFACE_STANDARD>(q.Interface);
        bus->Size = sizeof *bus;
        bus->Version = 1;
        bus->Context = pdo;
        bus->InterfaceReference = interface_reference;
        bus->InterfaceDereference = interface_dereference;
        bus->TranslateBusAddress = translate_bus_address;
        bus->GetDmaAdapter = get_dma_adapter;
        bus->SetBusData = set_bus_data;
        bus->GetBusData = get_bus_data;
        // The interface is handed out already referenced; the receiver balances this with one
        // InterfaceDereference.
        interface_reference(pdo);
        return STATUS_SUCCESS;
    }
    if (std::memcmp(q.InterfaceType, &GUID_D3COLD_SUPPORT_INTERFACE, sizeof(GUID)) == 0) {
        if (q.Size < sizeof(D3COLD_SUPPORT_INTERFACE) || q.Version < D3COLD_SUPPORT_INTERFACE_VERSION)
            return STATUS_INVALID_PARAMETER;
        auto* d3 = reinterpret_cast<PD3COLD_SUPPORT_INTERFACE>(q.Interface);
        // Fill first, then set the two reference routines, so that the shared counter routines are
        // the ones that remain whatever the fill wrote to those fields.
        fill_d3cold_interface(pdo, d3);
        d3->InterfaceReference = interface_reference;
        d3->InterfaceDereference = interface_dereference;
        interface_reference(pdo);
        return STATUS_SUCCESS;
    }
    return STATUS_NOT_SUPPORTED;
}

// Works from a copy of the record, since the lock may not be held while the machine is touched,
// and publishes the result with pci_update. The line and message counts must already be in the
// record when START_DEVICE arrives.
NTSTATUS start(PDEVICE_OBJECT pdo)
{
    PciFunction f;
    if (!pci_record(pdo, &f))
        return STATUS_NO_SUCH_DEVICE;
    enable_function(f.bdf, f.messages);
    enable_ltr_on_path(f.bdf);
    // Saved only after decoding, MSI and LTR are set up, so that a restore after main power
    // returns brings back a working function and not its state before the start.
    std::vector<uint32_t> saved = save_config(f.bdf);
    pci_update(pdo, [&](PciFunction& live) {
        live.started = true;
        live.dstate = PowerDeviceD0;
        live.saved = std::move(saved);
    });
    hal::InterruptAssignment a;
    a.bdf = f.bdf;
    a.has_line = f.has_line;
    a.line = f.line;
    a.messages = f.messages;
    hal::assign_interrupts(pdo, &a);
    return STATUS_SUCCESS;
}

// May be called repeatedly: SURPRISE_REMOVAL or STOP_DEVICE is followed later by REMOVE_DEVICE,
// and only the first call after a start does the work.
void stop(PDEVICE_OBJECT pdo)
{
    bool was_started = false;
    PciFunction f;
    // Testing and clearing `started` in one locked step, with the copy taken there too, lets just
    // one of two callers go on. For a device without a record nothing runs and was_started stays
    // false.
    pci_update(pdo, [&](PciFunction& live) {
        was_started = live.started;
        live.started = false;
        f = live;
    });
    if (!was_started)
        return;
    hal::assign_interrupts(pdo, nullptr);
    // A function that has left the machine has no registers left to write; only its interrupt
    // assignment is taken back.
    if (!f.missing)
        disable_function(f.bdf);
}

// Each case sets `status`, and the request is completed in one place at the end. `status` begins
// as the value already in the request, so cases that have no answer can leave it alone.
NTSTATUS NTAPI dispatch_pnp(PDEVICE_OBJECT pdo, PIRP irp)
{
    // Bridge devices share this driver object and so arrive here as well; bridge_pnp takes over
    // the request entirely, including its completion.
    if (is_bridge_device(pdo))
        return bridge_pnp(pdo, irp);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    const uint32_t bdf = pci_bdf(pdo);
    NTSTATUS status = irp->IoStatus.Status;
    bool delete_after = false;
    switch (sp->MinorFunction) {
    case IRP_MN_START_DEVICE:
        status = start(pdo);
        break;
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        stop(pdo);
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE:
        stop(pdo);
        // Only a function marked missing loses its PDO here. One still present keeps PDO and
        // record after REMOVE_DEVICE, so it can be started again later.
        pci_update(pdo, [&](PciFunction& f) { delete_after = f.missing; });
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_ID:
        status = query_id(bdf, sp->Parameters.QueryId.IdType, &irp->IoStatus.Information);
        // Information is written only on success, so an unknown identifier type leaves both the
        // status and the Information the request came with.
        if (status == STATUS_NOT_SUPPORTED)
            status = irp->IoStatus.Status;
        break;
    case IRP_MN_QUERY_DEVICE_TEXT:
        status = query_text(bdf, sp->Parameters.QueryDeviceText.DeviceTextType, &irp->IoStatus.Information);
        if (status == STATUS_NOT_SUPPORTED)
            status = irp->IoStatus.Status;
        break;
    case IRP_MN_QUERY_CAPABILITIES:
        status = query_capabilities(bdf, sp->Parameters.DeviceCapabilities.Capabilities);
        break;
    case IRP_MN_QUERY_INTERFACE: {
        const NTSTATUS answer = query_interface(pdo, *sp);
        if (answer != STATUS_NOT_SUPPORTED)
            status = answer;
        break;
    }
    // The answer is a pool block that passes to the sender of the request through Information.
    case IRP_MN_QUERY_BUS_INFORMATION: {
        auto* info = static_cast<PPNP_BUS_INFORMATION>(ExAllocatePoolWithTag(PagedPool, sizeof(PNP_BUS_INFORMATION),
                                                                             NT_TAG("PnpB")));
        if (!info) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        info->BusTypeGuid = kBusTypePci;
        info->LegacyBusType = PCIBus;
        info->BusNumber = bdf >> 8;
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(info);
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS: {
        PIO_RESOURCE_REQUIREMENTS_LIST list = build_requirements(bdf);
        // Written even when the list could not be built; Information is then 0, alongside the
        // failure status.
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
        status = list ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        break;
    }
    default:
        status = pdo_common(pdo, bdf, irp);
        break;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // After completion, because the request still refers to the device until then. The decision
    // was copied into a local earlier, and `status` is returned from a local too, as the request
    // may no longer exist at this point.
    if (delete_after)
        pci_delete_pdo(pdo);
    return status;
}

NTSTATUS NTAPI dispatch_power(PDEVICE_OBJECT pdo, PIRP irp)
{
    if (is_bridge_device(pdo))
        return bridge_power(pdo, irp);
    return pci_power(pdo, irp);
}

NTSTATUS NTAPI dispatch_other(PDEVICE_OBJECT, PIRP irp)
{
    // Requests a bus driver does not serve complete with the status they carry.
    const NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Nothing to do here: pci_unload deletes the bridges before the unload and clears the records
// after it.
VOID NTAPI unload(PDRIVER_OBJECT) {}

NTSTATUS NTAPI entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    // The default goes into every slot first and the served ones replace it afterwards; the other
    // order would wipe out the PnP and power handlers.
    for (auto& slot : driver->MajorFunction)
        slot = dispatch_other;
    driver->MajorFunction[IRP_MJ_PNP] = dispatch_pnp;
    driver->MajorFunction[IRP_MJ_POWER] = dispatch_power;
    driver->DriverUnload = unload;
    return STATUS_SUCCESS;
}

} // namespace

// The caller owns the pool block and one reference on each object listed, and must release both.
NTSTATUS pci_relations(const std::vector<PDEVICE_OBJECT>& objects, ULONG_PTR* information)
{
    // Room for at least one entry is kept even for an empty list, so the block is never smaller
    // than the declared structure. On a 64-bit build three objects take 8 + 3 * 8 = 32 bytes.
    const size_t size = offsetof(DEVICE_RELATIONS, Objects) + std::max<size_t>(objects.size(), 1) * sizeof(PDEVICE_OBJECT);
    auto* rel = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, size, NT_TAG("PnpD")));
    if (!rel)
        return STATUS_INSUFFICIENT_RESOURCES;
    rel->Count = ULONG(objects.size());
    for (size_t i = 0; i < objects.size(); i++) {
        rel->Objects[i] = objects[i];
        ObReferenceObject(objects[i]);
    }
    *information = reinterpret_cast<ULONG_PTR>(rel);
    return STATUS_SUCCESS;
}

// Returns the status without completing the request or storing the status in it; that is left to
// the caller, as dispatch_pnp does. Relations other than TargetDeviceRelation are not answered.
NTSTATUS pdo_common(PDEVICE_OBJECT pdo, uint32_t bdf, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    switch (sp->MinorFunction) {
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (sp->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation)
            return pci_relations({pdo}, &irp->IoStatus.Information);
        break;
    case IRP_MN_READ_CONFIG:
    case IRP_MN_WRITE_CONFIG:
        return pci_config_request(bdf, *sp, &irp->IoStatus.Information);
    default:
        break;
    }
    return irp->IoStatus.Status;
}

// A partial transfer fails but still reports its length: 4 bytes at offset 0xFFE give Information
// 2 and STATUS_INVALID_PARAMETER, with the 2 bytes already read or written.
NTSTATUS pci_config_request(uint32_t bdf, const IO_STACK_LOCATION& sp, ULONG_PTR* information)
{
    const auto& rw = sp.Parameters.ReadWriteConfig;
    if (!rw.Buffer)
        return STATUS_INVALID_PARAMETER;
    const ULONG done = bus_data_at(bdf, rw.WhichSpace, rw.Buffer, rw.Offset, rw.Length,
                                   sp.MinorFunction == IRP_MN_WRITE_CONFIG);
    *information = done;
    return done == rw.Length ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// The pointers are returned without a reference, in map order and not by device number. Functions
// marked missing are left out even while their PDOs still exist.
std::vector<PDEVICE_OBJECT> pci_pdos_on_bus(unsigned bus)
{
    std::lock_guard<std::mutex> guard(g_lock);
    std::vector<PDEVICE_OBJECT> out;
    for (auto& [pdo, f] : g_functions)
        if ((f.bdf >> 8) == bus && !f.missing)
            out.push_back(pdo);
    return out;
}

// The copy is a snapshot that may be outdated as soon as the lock is released. Changes to it are
// not written back; use pci_update for those.
bool pci_record(PDEVICE_OBJECT pdo, PciFunction* out)
{
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_functions.find(pdo);
    if (it == g_functions.end())
        return false;
    *out = it->second;
    return true;
}

bool pci_update(PDEVICE_OBJECT pdo, const std::function<void(PciFunction&)>& change)
{
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_functions.find(pdo);
    if (it == g_functions.end())
        return false;
    // Runs with g_lock held, so a callback that used pci_record or another lookup here would
    // deadlock.
    change(it->second);
    return true;
}

// Skipping missing functions matters when a new device appears in a slot whose old PDO still waits
// for removal: both records hold the same bdf, and only the present one is found.
PDEVICE_OBJECT pci_pdo_of_bdf(uint32_t bdf)
{
    std::lock_guard<std::mutex> guard(g_lock);
    for (auto& [pdo, f] : g_functions)
        if (f.bdf == bdf && !f.missing)
            return pdo;
    return nullptr;
}

PDRIVER_OBJECT pci_driver()
{
    if (!g_driver) {
        io::DriverScope kernel(nullptr);
        io::load_driver(entry, u"pci", &g_driver);
    }
    return g_driver;
}

// PDOs have to be deleted before this. Clearing the map drops records, not device objects, and a
// later pci_delete_pdo would call pci_driver() and load the driver anew.
void pci_unload()
{
    if (!g_driver)
        return;
    pci_delete_bridges();
    io::unload_driver(g_driver);
    g_driver = nullptr;
    std::lock_guard<std::mutex> guard(g_lock);
    g_functions.clear();
}

bool is_pci_pdo(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_functions.count(pdo) != 0;
}

// Returns 0 for a device without a record, which is also the address of bus 0, device 0, function
// 0. The result alone cannot tell the two apart; is_pci_pdo can.
uint32_t pci_bdf(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_functions.find(pdo);
    return it == g_functions.end() ? 0 : it->second.bdf;
}

// Returns nullptr when the device object cannot be created, with no record left behind. The lock
// is taken only for the map entry, not across IoCreateDevice or the property calls.
PDEVICE_OBJECT pci_create_pdo(uint32_t bdf)
{
    PDEVICE_OBJECT pdo;
    {
        io::DriverScope scope(pci_driver());
        if (!NT_SUCCESS(IoCreateDevice(pci_driver(), 0, nullptr, FILE_DEVICE_BUS_EXTENDER,
                                       FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo)))
            return nullptr;
    }
    // The I/O manager clears this flag only for devices made during DriverEntry; one created later
    // stays closed to opens and attachment until its driver clears it.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    pdo->Flags |= DO_POWER_PAGABLE | DO_BUS_ENUMERATED_DEVICE;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // Inserts a record with default values and sets its address. This has to happen before the
        // PDO receives requests, since the dispatch routines find the function through it.
        g_functions[pdo].bdf = bdf;
    }
    set_location_properties(pdo, bdf);
    return pdo;
}

std::u16string pci_instance_path(uint32_t bdf) { return hardware_ids(identity(bdf))[0] + u"\\" + instance_id(bdf); }

// Holds the same location text as query_text and the same address encoding as query_capabilities,
// so that a driver gets one answer whether it asks by property or by request.
void set_location_properties(PDEVICE_OBJECT pdo, uint32_t bdf)
{
    char location[64];
    std::snprintf(location, sizeof location, "PCI bus %u, device %u, function %u", bdf >> 8, (bdf >> 3) & 0x1F, bdf & 7);
    io::set_device_property(pdo, DevicePropertyBusNumber, ULONG(bdf >> 8));
    io::set_device_property(pdo, DevicePropertyAddress, ULONG(((bdf >> 3) & 0x1F) << 16 | (bdf & 7)));
    io::set_device_property(pdo, DevicePropertyLegacyBusType, ULONG(PCIBus));
    io::set_device_property(pdo, DevicePropertyBusTypeGuid, &kBusTypePci, sizeof kBusTypePci);
    io::set_device_property(pdo, DevicePropertyEnumeratorName, std::u16string(u"PCI"));
    io::set_device_property(pdo, DevicePropertyLocationInformation, narrow_to_wide(location));
}

// Only sets the flag; the PDO lives on until its next REMOVE_DEVICE. From here on the lookups by
// bus and by bdf pass it over, and stop() no longer writes to its registers.
void pci_mark_missing(PDEVICE_OBJECT pdo)
{
    pci_update(pdo, [](PciFunction& f) { f.missing = true; });
}

// The record goes first, so no lookup can return the PDO while it is being deleted, and the lock
// is released before the calls that follow. Pointers from earlier lookups are not protected by
// this.
void pci_delete_pdo(PDEVICE_OBJECT pdo)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_functions.erase(pdo);
    }
    hal::assign_interrupts(pdo, nullptr);
    io::DriverScope scope(pci_driver());
    IoDeleteDevice(pdo);
}

bool messages_allowed() { return g_messages_allowed; }

// Changes only the flag. Functions that were already granted messages keep the count in their
// records.
void allow_message_interrupts(bool allowed) { g_messages_allowed = allowed; }

} // namespace ntsim::pnp
