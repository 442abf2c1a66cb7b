// The parts of a session that do not depend on the driver: the child disk of the LUN the
// commands address, the stand-in disk above it, the bus of its card, the image's failure and
// the pool the driver holds.
#include <ntsim/pnp_manager.h>
#include <ntsim/pool.h>

#include "scsi_command.h"
#include "session.h"

namespace readersim {

std::string Session::start_failure_of(PDEVICE_OBJECT pdo, NTSTATUS started, bool added)
{
    if (pdo == nullptr)
        return "the machine has no reader function at bus 1, device 0, function 0";
    if (!added)
        return "the driver added no device for the reader (AddDevice failed)";
    if (started != STATUS_SUCCESS)
        return "the reader did not start: START_DEVICE failed with " + ntstatus_text(started);
    return "";
}

PDEVICE_OBJECT Session::child() const
{
    PDEVICE_OBJECT pdo = ntsim::pnp::pci_pdo(1, 0, 0);
    if (pdo == nullptr)
        return nullptr;
    const std::vector<PDEVICE_OBJECT> children = ntsim::pnp::children(pdo);
    return setup_.lun < children.size() ? children[setup_.lun] : nullptr;
}

ntsim_test::StandInDisk* Session::disk() const
{
    PDEVICE_OBJECT c = child();
    return c == nullptr ? nullptr : ntsim_test::DiskClass::above(c);
}

hwsim::cards::BusConditions Session::bus_conditions()
{
    if (!addresses_ms())
        return card_->conditions();
    hwsim::cards::BusConditions bus;
    bus.powered = true;
    bus.width = ms_card_->width();
    bus.clock_hz = ms_card_->clock_hz();
    return bus;
}

hwsim::cards::BusConditions Session::transfer_bus()
{
    hwsim::cards::BusConditions bus = bus_conditions();
    if (!addresses_ms() && bus.clock_hz == 0)
        bus.clock_hz = card_->data_clock_hz();
    return bus;
}

hwsim::cards::MsBus* Session::seated_ms() const
{
    if (ms_card_)
        return ms_card_.get();
    return nand_ ? nand_->legacy_ms() : nullptr;
}

std::string Session::image_failure() const { return setup_.image != nullptr ? setup_.image->failure() : ""; }

size_t Session::pool_blocks() { return kernel_.pool().outstanding_blocks(); }

} // namespace readersim
