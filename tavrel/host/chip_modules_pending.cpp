// The chips whose module is not part of the driver yet: empty operation tables, so the
// core defaults run, and the size of the chip-private block the core allocates for them
// (the thermal-throttling block; kc61b's own block holds one word). A chip's module
// replaces its entry here with a tables file of its own.
#include "chip_modules.h"

namespace {

struct kc61b_extra {
    ULONG halt;
};

constexpr cr_ops no_ops{};
constexpr cr_pm_ops no_pm_ops{};

constexpr cr_chip_module pending(ULONG extra_size) { return {&no_ops, &no_pm_ops, nullptr, extra_size}; }

} // namespace

constexpr cr_chip_module kc61b_module = pending(sizeof(kc61b_extra));
