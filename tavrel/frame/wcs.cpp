// Wide-string comparison.
#include "kernel_helpers.h"

BOOLEAN tav_wcs_equal_n(PCWSTR a, PCWSTR b, LONG n)
{
    for (LONG i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            return FALSE;
        }
        // Both strings end here, so nothing past the terminators is read or compared.
        if (a[i] == 0) {
            return TRUE;
        }
    }
    return TRUE;
}
