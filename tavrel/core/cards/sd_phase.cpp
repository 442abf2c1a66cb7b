// The phase window and the final phase of a tuning.
#include "sd_phase.h"

#include "frame/trace.h"
#include "sd_modes.h"

// Walks the map one run at a time, and lets a run that reaches the last phase continue from bit 0.
// Low bits of a wrapped run are therefore met twice: with count 32 and bits 0, 1, 30 and 31 set, i
// = 0 gives a run of 2, then i = 30 gives 2 + 32 - 30 = 4, so start is 30 and length 4.
int find_longest_phase_window(ULONGLONG map, int count, int* start, int* length)
{
    int best_start = -1, best_length = 0;
    int i = 0;
    while (i < count) {
        if (!(map >> i & 1)) {
            i++;
            continue;
        }
        // The d != i test ends the walk when every bit is set; d is then back at i and the run
        // below comes out as count.
        int d = (i + 1) % count;
        while (d != i && (map >> d & 1))
            d = (d + 1) % count;
        const int run = d > i ? d - i : d + count - i;
        if (run > best_length) {
            best_start = i;
            best_length = run;
        }
        if (d <= i)
            break; // the run wrapped past the last phase
        i = d;
    }
    *start = best_start;
    *length = best_length;
    return 0;
}

namespace {

// The C++ remainder keeps the sign of a negative phase, so n is added before the second remainder:
// -3 with n = 32 gives 29.
int wrap(int phase, int n) { return ((phase % n) + n) % n; }

// In SDR104 and HS200 the receive phase is counted back from the window's end, since p is already
// start + len / 2. Start 4 and length 20 give p = 14 and 14 + 10 - 6 = 18, six before the first
// bad phase at 24. Below 10 phases the middle stays.
int shift_rx(int p, int len, const sd_phase_rules& r)
{
    const ULONG t = r.sd_type;
    const int n = r.count;
    if (sd_in_mode(t, SD_TYPE_SDR104) || mmc_in_mode(t, SD_TYPE_MMC_HS200)) {
        if (len >= 18)
            return wrap(p + len / 2 - 6, n);
        if (len >= 16)
            return wrap(p + len / 2 - 5, n);
        if (len >= 12)
            return wrap(p + len / 2 - 4, n);
        if (len >= 10)
            return wrap(p + len / 2 - 3, n);
        return p;
    }
    // The split form moves later by about a sixth of the window: length 12 gives 6 - 4 = 2.
    if (sd_in_mode(t, SD_TYPE_DDR200))
        return r.rx_ddr200_split ? wrap(p + (len / 2 - len / 3), n) : wrap(p + r.ddr200_rx_sft, n);
    if (sd_in_mode(t, SD_TYPE_SDR50) || sd_in_mode(t, SD_TYPE_DDR50) || mmc_in_mode(t, SD_TYPE_MMC_DDR52))
        return wrap(p + 3, n);
    return p;
}

// Taking len / 2 off the middle leads back to the window's start, so in SDR104 and HS200 the
// transmit phase is a fixed distance after it. With 32 phases, start 30 and length 20 give p = 8
// and 8 - 10 + 8 = 6, which is 30 + 8 wrapped.
int shift_tx(int p, int len, const sd_phase_rules& r)
{
    const ULONG t = r.sd_type;
    const int n = r.count;
    if (sd_in_mode(t, SD_TYPE_SDR104) || mmc_in_mode(t, SD_TYPE_MMC_HS200)) {
        if (len >= 28)
            return wrap(p - len / 2 + 12, n);
        if (len >= 18)
            return wrap(p - len / 2 + 8, n);
        if (len >= 16)
            return wrap(p - len / 2 + 6, n);
        if (len >= 10)
            return wrap(p - len / 2 + 5, n);
        return p;
    }
    if (sd_in_mode(t, SD_TYPE_DDR200))
        return wrap(p + r.ddr200_tx_sft, n);
    if (sd_in_mode(t, SD_TYPE_SDR50))
        return wrap(p - 3, n);
    if (sd_in_mode(t, SD_TYPE_DDR50) || mmc_in_mode(t, SD_TYPE_MMC_DDR52))
        return wrap(wrap(p - 3, n) + 8, n);
    return p;
}

} // namespace

// For the trace only: every run of good phases as a path (its start, end, length and
// middle), the last run joined to the first when the map wraps (bit 0 and bit n-1 set),
// and the longest path (the first among equals) beside the chosen window. A map has at
// most 32 runs of 64 phases, so the paths fit on the stack and need no allocation.
void sd_search_final_phase(ULONGLONG map, int count, int chosen_length, int chosen_phase)
{
    struct path {
        int start, end, length, mid;
    };
    path paths[32] = {};
    int n = 0;
    for (int i = 0; i < count && n < 32;) {
        if (!(map >> i & 1)) {
            i++;
            continue;
        }
        int end = i;
        while (end + 1 < count && (map >> (end + 1) & 1))
            end++;
        paths[n++] = {i, end, end - i + 1, 0};
        i = end + 1;
    }
    // A full map is one run holding both end bits, so n > 1 keeps it from being joined to itself.
    const bool wraps = n > 1 && (map & 1) && (map >> (count - 1) & 1);
    if (wraps) {
        // Path 0 keeps its own end, so bits 30, 31, 0 and 1 become start 30, end 1, length 4,
        // middle 0. As path 0, the joined run also wins ties here, while the window search meets
        // it last.
        paths[0].start = paths[n - 1].start;
        paths[0].length += paths[n - 1].length;
        n--;
    }
    int best = -1;
    for (int i = 0; i < n; i++) {
        paths[i].mid = (paths[i].start + paths[i].length / 2) % count;
        TAV_TRACE(TAV_DBG_SD, "path[%d].start = %d\n", i, paths[i].start);
        TAV_TRACE(TAV_DBG_SD, "path[%d].end = %d\n", i, paths[i].end);
        TAV_TRACE(TAV_DBG_SD, "path[%d].len = %d\n", i, paths[i].length);
        TAV_TRACE(TAV_DBG_SD, "path[%d].mid = %d\n", i, paths[i].mid);
        if (best < 0 || paths[i].length > paths[best].length)
            best = i;
    }
    const ULONG low = ULONG(map);
    TAV_TRACE(TAV_DBG_SD, "\tNEW - phase_map:%#x, max_len:%d final_phase:%d\n", low, chosen_length, chosen_phase);
    TAV_TRACE(TAV_DBG_SD, "\tOLD - phase_map:%#x, max_len:%d final_phase:%d\n", low, best < 0 ? 0 : paths[best].length,
              best < 0 ? -1 : paths[best].mid);
}

int sd_choose_final_phase(ULONG map, int direction, const sd_phase_rules& r)
{
    // Shifting a 64-bit value by 64 is undefined, hence the separate case.
    const ULONGLONG all = r.count >= 64 ? ~0ull : (1ull << r.count) - 1;
    // With every phase good the window has no edges to centre between, so the stored phase is
    // used, unshifted.
    if ((ULONGLONG(map) & all) == all) {
        TAV_TRACE(TAV_DBG_SD, "Final choosen phase: %d\n", r.stored);
        return r.stored;
    }
    int start = 0, length = 0;
    find_longest_phase_window(map, r.count, &start, &length);
    TAV_TRACE(TAV_DBG_SD, "max phase start:%d\n", start);
    // An empty map leaves start at -1 and length at 0, so with more than one phase the remainder
    // is -1, which the test below relies on.
    const int phase = (start + length / 2) % r.count;
    sd_search_final_phase(map, r.count, length, phase);
    if (phase < 0) {
        TAV_TRACE(TAV_DBG_SD, "No phase can be choosed\n");
        return -1;
    }
    // This return also comes before the length test, so a zero min_count accepts a transmit run of
    // any length.
    if (r.min_count == 0) {
        TAV_TRACE(TAV_DBG_SD, "Don't shift final phase\n");
        return phase;
    }
    if (direction == 0 && ULONG(length) < r.min_count) {
        TAV_TRACE(TAV_DBG_SD, "max phase len:%d < phase_min_cnt:%d\n", length, r.min_count);
        TAV_TRACE(TAV_DBG_ERROR, "Tuning Fail\n");
        return -1;
    }
    TAV_TRACE(TAV_DBG_SD, "shift final phase\n");
    const int shifted = direction == 0 ? shift_tx(phase, length, r) : shift_rx(phase, length, r);
    TAV_TRACE(TAV_DBG_SD, "Final choosen phase: %d\n", shifted);
    return shifted;
}
