// The no-op filler that many chips put into operation-table slots which need no work on
// them: it takes the chip context and whatever the slot passes, does nothing and reports
// success (0). One instance per slot type, e.g. `kc61_sd_dummy<int, card*>` for a slot
// `int (*)(cr*, card*)`. A PHY read through it leaves the caller's buffer as it was.
#pragma once

struct cr;

template <typename Result, typename... Args>
Result kc61_sd_dummy(cr*, Args...)
{
    return Result(0);
}
