// The pool of reader instance numbers.
#include "instance_numbers.h"

namespace {

// Finds a number by searching from 0 for the first free byte, so with 0 to 2 taken and 1 released,
// the next call returns 1.
UCHAR InstNoPool[32]; // 0 free, 1 used

} // namespace

void tav_init_inst_no_pool()
{
    RtlZeroMemory(InstNoPool, sizeof(InstNoPool));
}

UCHAR tav_get_next_inst_no()
{
    for (UCHAR n = 0; n < sizeof(InstNoPool); ++n) {
        if (InstNoPool[n] == 0) {
            InstNoPool[n] = 1;
            return n;
        }
    }
    return TAV_INST_NO_EXHAUSTED;
}

void tav_release_inst_no(UCHAR n)
{
    if (n < sizeof(InstNoPool)) {
        InstNoPool[n] = 0;
    }
}
