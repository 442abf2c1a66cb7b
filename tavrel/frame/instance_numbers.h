// The pool of reader instance numbers (0 to 31), formatted into the children's instance
// identifiers. Used only at PASSIVE_LEVEL by the Plug and Play manager's serialised calls,
// so it has no lock.
#pragma once

#include <nt/kernel.h>

// Number handed out when all 32 are taken; it is never freed.
constexpr UCHAR TAV_INST_NO_EXHAUSTED = 32;

void tav_init_inst_no_pool();

// The lowest free number, marked used; TAV_INST_NO_EXHAUSTED when none is free.
UCHAR tav_get_next_inst_no();

// Frees `n`; numbers above 31 are ignored.
void tav_release_inst_no(UCHAR n);
