#include "pq_session.h"

#include <cstdio>

#include <hwsim/machine_builder.h>
#include <hwsim/pq/pq_machine.h>
#include <ntsim/hal_machine.h>
#include <ntsim/io_host.h>
#include <ntsim/kernel.h>
#include <ntsim/pnp_manager.h>
#include <orlune/driver.h>
#include <support/disk_class_stand_in.h>

#include "../identity.h"

namespace readersim::pq {

namespace {

// Until the card engines initialise cards, the child is reported only in the
// mode that reports every LUN at once (uExtRtMode 0).
void write_report_every_lun(PDEVICE_OBJECT pdo)
{
    HANDLE key = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key)))
        return;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, NT_TEXT("uExtRtMode"));
    ULONG value = 0;
    ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof(value));
    ZwClose(key);
}

void print_child(PDEVICE_OBJECT child, std::ostream& out)
{
    out << "child      " << query_id(child, BusQueryDeviceID) << "\n";
    out << "hardware   " << query_id(child, BusQueryHardwareIDs) << "\n";
    out << "text       " << query_text(child, DeviceTextDescription) << "\n";
    Inquiry inq;
    ntsim_test::StandInDisk* disk = ntsim_test::DiskClass::above(child);
    if (disk != nullptr && inquiry(disk, &inq))
        out << "inquiry    vendor \"" << inq.vendor << "\", product \"" << inq.product << "\", revision \""
            << inq.revision << "\"\n";
}

} // namespace

const std::vector<PqChip>& pq_chips()
{
    static const std::vector<PqChip> chips = {
        {"pq10", hwsim::pq::kPq10}, {"pq20", hwsim::pq::kPq20}, {"pq50", hwsim::pq::kPq50C8}};
    return chips;
}

bool pq_info(const PqChip& chip, std::ostream& out, std::string* error)
{
    ntsim::Kernel kernel;
    kernel.set_version(10, 0, 19045);
    hwsim::Machine machine(kernel.scheduler());
    hwsim::RootPort& port = hwsim::add_root_port(machine, 0x1C, 0, 1);
    hwsim::pq::plug_pq_reader(machine, port, 0, chip.variant);
    ntsim::hal::attach(&machine);
    ntsim::hal::set_acpi_root(machine.rsdp_address());
    bool ok = false;
    const bool clean = kernel.run([&] {
        PDRIVER_OBJECT disk = ntsim_test::DiskClass::load(u"OVPSTOR\\GenDisk");
        PDRIVER_OBJECT orlune = nullptr;
        if (ntsim::io::load_driver(DriverEntry, u"orlune", &orlune) != STATUS_SUCCESS) {
            *error = "Orlune did not load";
            ntsim_test::DiskClass::unload(disk);
            return;
        }
        ntsim::pnp::enumerate_machine();
        PDEVICE_OBJECT pdo = ntsim::pnp::pci_pdo(1, 0, 0);
        write_report_every_lun(pdo);
        ntsim::pnp::bind_driver(u"PCI\\VEN_1F7A", orlune);
        const NTSTATUS started = ntsim::pnp::start(pdo);
        const std::vector<PDEVICE_OBJECT> children = ntsim::pnp::children(pdo);
        char line[96];
        if (!NT_SUCCESS(started)) {
            std::snprintf(line, sizeof line, "the %s reader did not start (0x%08X)", chip.name, unsigned(started));
            *error = line;
        } else if (children.empty()) {
            *error = "the reader reported no child disk";
        } else {
            std::snprintf(line, sizeof line, "reader     %s at PCI 01:00.0\n", chip.name);
            out << line;
            print_child(children.front(), out);
            ok = true;
        }
        ntsim::pnp::remove_all();
        ntsim::io::unload_driver(orlune);
        ntsim_test::DiskClass::unload(disk);
    });
    ntsim::hal::attach(nullptr);
    if (!clean && error->empty())
        *error = "the simulated kernel reported findings (above)";
    return ok && clean;
}

} // namespace readersim::pq
