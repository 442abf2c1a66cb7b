// IRQL changes with the verifier's checks, shared by the IRQL and lock routines.
#pragma once

#include "core.h"

namespace ntsim {

// The calling simulated thread; a verifier failure (and nullptr) outside the simulation.
Thread* require_thread(const Call& c);
// Raises to new_irql (never lowers); returns the previous IRQL.
KIRQL raise_irql(const Call& c, Thread* t, KIRQL new_irql);
// Lowers to new_irql: not above the current IRQL, not below the thread's base,
// not below DISPATCH_LEVEL while a spin lock is held.
void lower_irql(const Call& c, Thread* t, KIRQL new_irql);
// Fails unless the current IRQL is at most `highest`.
bool check_irql_at_most(const Call& c, KIRQL highest);

} // namespace ntsim
