// Atomic bit operations on 32-bit words.
#include "kernel_helpers.h"

void tav_set_bit(ULONG n, volatile LONG* word)
{
    // The number wraps at 32, so 33 sets bit 1. The interlocked operation keeps concurrent changes
    // to other bits.
    InterlockedOr(word, static_cast<LONG>(1u << (n % 32)));
}

void tav_clear_bit(ULONG n, volatile LONG* word)
{
    InterlockedAnd(word, static_cast<LONG>(~(1u << (n % 32))));
}

BOOLEAN tav_test_bit(ULONG n, const volatile LONG* word)
{
    return (static_cast<ULONG>(*word) >> (n % 32)) & 1;
}
