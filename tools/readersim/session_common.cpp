// The parts of a session that do not depend on the driver: the child disk, the stand-in
// disk above it, the image's failure and the pool the driver holds.
#include <ntsim/pnp_manager.h>
#include <ntsim/pool.h>

#include "session.h"

namespace readersim {

PDEVICE_OBJECT Session::child() const
{
    PDEVICE_OBJECT pdo = ntsim::pnp::pci_pdo(1, 0, 0);
    if (pdo == nullptr)
        return nullptr;
    const std::vector<PDEVICE_OBJECT> children = ntsim::pnp::children(pdo);
    return children.empty() ? nullptr : children.front();
}

ntsim_test::StandInDisk* Session::disk() const
{
    PDEVICE_OBJECT c = child();
    return c == nullptr ? nullptr : ntsim_test::DiskClass::above(c);
}

std::string Session::image_failure() const { return setup_.image != nullptr ? setup_.image->failure() : ""; }

size_t Session::pool_blocks() { return kernel_.pool().outstanding_blocks(); }

} // namespace readersim
