// readersim: Tavrel on the simulated kernel and machine.
//
// Builds a machine with a root port and a kc reader below it, loads the driver into the
// simulated kernel with its memory log switched on, unloads it, and prints what happened:
// the driver's state after load, its memory log, and the pool it left behind.
#include <cstdio>
#include <string>

#include <hwsim/kc/kc_function.h>
#include <hwsim/machine.h>
#include <hwsim/machine_builder.h>
#include <ntsim/kernel.h>
#include <ntsim/hal_machine.h>
#include <ntsim/io_host.h>

#include "tavrel/frame/driver_entry.h"
#include "tavrel/frame/driver_globals.h"
#include "tavrel/frame/memlog.h"
#include "tavrel/frame/trace.h"

namespace {

std::string memory_log()
{
    if (tav_memlog == nullptr) {
        return "(no memory log)\n";
    }
    std::string text(MEMLOG_SIZE, '\0');
    ULONG length = static_cast<ULONG>(tav_memlog->used);
    tav_memlog_copy(text.data(), &length);
    text.resize(length);
    return text;
}

const char* pool_type_name(POOL_TYPE type)
{
    return type == NonPagedPoolNx ? "NonPagedPoolNx" : type == NonPagedPool ? "NonPagedPool" : "other";
}

} // namespace

int main()
{
    ntsim::Kernel kernel;
    kernel.set_version(10, 0, 19045);
    hwsim::Machine machine(kernel.scheduler());
    hwsim::RootPort& port = hwsim::add_root_port(machine, 0x1C, 0, 1);
    hwsim::plug_below<hwsim::kc::KcFunction>(machine, port, 0, 0, hwsim::kc::ChipId::kc61b, kernel.scheduler(),
                                              machine.memory());
    ntsim::hal::attach(&machine);

    std::printf("machine: root port 00:1c.0, kc61b reader at 01:00.0\n");
    std::printf("kernel: Windows 10.0 build 19045\n");

    dbg |= TAV_DBG_MEMLOG; // record the driver's trace for this run
    const bool clean = kernel.run([] {
        PDRIVER_OBJECT driver = nullptr;
        const NTSTATUS status = ntsim::io::load_driver(DriverEntry, u"tavrel", &driver);
        std::printf("DriverEntry: 0x%08x, pool %s, mapping flags 0x%08x\n", unsigned(status),
                    pool_type_name(tav_pool_type), unsigned(tav_mdl_priority_flags));
        std::printf("--- memory log (dbg 0x%08x, dbgmem 0x%08x) ---\n%s--- end of memory log ---\n", unsigned(dbg),
                    unsigned(dbgmem), memory_log().c_str());
        if (NT_SUCCESS(status)) {
            ntsim::io::unload_driver(driver);
            std::printf("unloaded\n");
        }
    });
    ntsim::hal::attach(nullptr);

    std::printf("pool blocks left: %zu\n", kernel.pool().outstanding_blocks());
    std::printf("verifier: %s\n", clean ? "no findings" : "findings reported above");
    return clean ? 0 : 1;
}
