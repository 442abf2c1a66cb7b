// The transport object: allocation, binding to its class, release; the "PCIe" class
// entry; and the building of a register batch in the host command buffer.
#include "transport.h"
#include "tr_pcie.h"

#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "io/io_startup.h"

// The class operations that set up and free the host command buffer belong to the I/O
// engine's hardware start-up.
const transport_class tr_pcie_class = {"PCIe", init_transport_pcie, release_transport_pcie, {}};

transport* transport_alloc(ULONG extra_size)
{
    if (extra_size == 0) {
        DbgPrint("extra size is ZERO for transport\n");
        return nullptr;
    }
    auto* tr = static_cast<transport*>(tav_alloc_pool_zeroed(sizeof(transport)));
    if (tr == nullptr) {
        DbgPrint("ERROR on malloc for transport\n");
        return nullptr;
    }
    tr->extra = tav_alloc_pool_zeroed(LONG(extra_size));
    if (tr->extra == nullptr) {
        DbgPrint("ERROR on malloc for extra\n");
        tav_free_pool(tr);
        return nullptr;
    }
    return tr;
}

int transport_init(transport* tr, const transport_class* cls, fdx* fdx)
{
    if (tr == nullptr || cls == nullptr || cls->init == nullptr || cls->release == nullptr) {
        if (cls != nullptr && cls->init == nullptr)
            DbgPrint("%s: init callback is not implemented\n", cls->name);
        return -1;
    }
    tr->name = cls->name;
    tr->init = cls->init;
    tr->release = cls->release;
    for (int i = 0; i < 4; i++)
        tr->more[i] = cls->more[i];
    return tr->init(tr, fdx) == 0 ? 0 : -5;
}

void transport_release(transport* tr)
{
    if (tr == nullptr)
        return;
    if (tr->release != nullptr)
        tr->release(tr);
    else if (tr->name != nullptr)
        DbgPrint("%s: release callback is not implemented\n", tr->name);
    tav_free_pool(tr->extra);
    tav_free_pool(tr);
}

void tr_pcie_init_cmd(transport* tr)
{
    tr_pcie(tr)->cmd_count = 0;
}

// A word beyond the 256th marks the batch as too long instead of being dropped: a batch
// cut short would run without its last words and still report success, so sending it
// fails (tr_pcie_batch.cpp) until the next batch is started.
void tr_pcie_add_cmd(transport* tr, ULONG type, USHORT addr, UCHAR mask, UCHAR value)
{
    tr_pcie_extra* x = tr_pcie(tr);
    if (x->cmd_buf == nullptr)
        return;
    if (x->cmd_count >= HOST_CMD_MAX_WORDS) {
        if (x->cmd_count == HOST_CMD_MAX_WORDS)
            tav_trace(TAV_DBG_ERROR, "host command batch longer than %u words, batch refused\n", HOST_CMD_MAX_WORDS);
        x->cmd_count = HOST_CMD_OVERFLOW;
        return;
    }
    const ULONG word = host_cmd_word(type, addr, mask, value);
    PUCHAR at = x->cmd_buf + 4 * x->cmd_count;
    for (int i = 0; i < 4; i++)
        at[i] = UCHAR(word >> (8 * i));
    x->cmd_count++;
}
