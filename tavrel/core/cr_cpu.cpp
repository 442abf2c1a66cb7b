// The processor's vendor, which decides whether the maximum read request size of the
// reader's PCI Express link is raised.
#include "cr_regs.h"

#include "frame/trace.h"

int cr_check_set_max_read_req_size()
{
    int info[4] = {};
    __cpuid(info, 0);
    char vendor[13] = {};
    RtlCopyMemory(vendor, &info[1], 4);     // EBX
    RtlCopyMemory(vendor + 4, &info[3], 4); // EDX
    RtlCopyMemory(vendor + 8, &info[2], 4); // ECX
    TAV_TRACE(TAV_DBG_CHIP, "CPU vendor is %s\n", vendor);
    static const char intel[12] = {'G', 'e', 'n', 'u', 'i', 'n', 'e', 'I', 'n', 't', 'e', 'l'};
    const int result = RtlCompareMemory(vendor, intel, sizeof(intel)) == sizeof(intel) ? 1 : 0;
    TAV_TRACE(TAV_DBG_CHIP, "check set max read req size return %d\n", result);
    return result;
}
