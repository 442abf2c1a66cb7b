// The chips whose module is not part of the driver yet: empty operation tables, so the
// core defaults run, and the size of the chip-private block the core allocates for them
// (the thermal-throttling block). A chip's module replaces its entry here with a tables
// file of its own.
#include "chip_modules.h"
#include "thermal_sdr50.h"

namespace {

constexpr cr_ops no_ops{};
constexpr cr_pm_ops no_pm_ops{};

constexpr cr_chip_module pending(ULONG extra_size) { return {&no_ops, &no_pm_ops, nullptr, extra_size}; }

} // namespace

constexpr cr_chip_module kc51_module = pending(sizeof(thermal_extra));
