// The end of a running ADMA3 SD transfer, as the steps that take SD transfers away from
// ADMA3 wait for it: the chip's transfer register is read until it reports the end (or
// 1250 reads, about 250 ms, have passed) before kc51's engines are stopped.
#include <ids/kc_chips.h>

#include "cr.h"
#include "cr_regs.h"
#include "tr_pcie.h"
#include "frame/kernel_helpers.h"

namespace {

constexpr USHORT REG_SD_TRANSFER = 0xFDB3;
constexpr UCHAR SD_TRANSFER_END = 0x40;
constexpr int TRANSFER_END_POLLS = 1250;
constexpr ULONG TRANSFER_END_POLL_US = 200;

} // namespace

bool cr_has_adma3(const cr* cr)
{
    return cr->device_id == ids::KC51_DEVICE_ID || cr->device_id == ids::KC53_DEVICE_ID ||
           cr->device_id == ids::KC32_DEVICE_ID;
}

void cr_wait_sd_transfer_end(cr* cr)
{
    for (int i = 0; i < TRANSFER_END_POLLS; i++) {
        tav_stall_us(TRANSFER_END_POLL_US);
        UCHAR transfer = 0;
        if (cr_rd_reg(cr, REG_SD_TRANSFER, &transfer) != 0 || (transfer & SD_TRANSFER_END))
            return;
    }
}

void cr_kc51_stop_adma3_engines(cr* cr)
{
    if (cr->device_id != ids::KC51_DEVICE_ID || cr->tr == nullptr)
        return;
    tr_pcie_host_write(cr->tr, HOST_CMD_CTRL, tr_pcie_host_read(cr->tr, HOST_CMD_CTRL) | HOST_ENGINE_STOP);
    KeMemoryBarrier();
    tr_pcie_host_write(cr->tr, HOST_DATA_CTRL, tr_pcie_host_read(cr->tr, HOST_DATA_CTRL) | HOST_ENGINE_STOP);
    KeMemoryBarrier();
}

void cr_wait_adma3_engine(cr* cr)
{
    if (cr->device_id != ids::KC51_DEVICE_ID || !cr->adma3_active)
        return;
    cr_wait_sd_transfer_end(cr);
    cr_kc51_stop_adma3_engines(cr);
}
