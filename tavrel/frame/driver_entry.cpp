// DriverEntry prepares the driver-wide state; tav_unload undoes it.
#include "driver_entry.h"

#include "core/cr_sets.h"
#include "dispatch.h"
#include "driver_globals.h"
#include "instance_numbers.h"
#include "memlog.h"
#include "pofx_routines.h"
#include "trace.h"

// Builds the driver-wide state at load and takes it down at unload. The pool type is chosen ahead
// of the other set-up steps, so that whatever they allocate by it gets the final type. No step
// reports a failure, so loading ends in STATUS_SUCCESS.
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path)
{
    UNREFERENCED_PARAMETER(registry_path);
    TAV_TRACE(TAV_DBG_INFO, "-> DriverEntry built on %s at %s \n", __DATE__, __TIME__);
    TAV_TRACE(TAV_DBG_INFO, "-> DriverEntry Driver version : %s \n", TAV_DRIVER_VERSION);

    tav_choose_pool_by_version();
    tav_load_time = KeQueryInterruptTime();
    tav_first_start_done = FALSE;
    tav_memlog_init();
    tav_init_inst_no_pool();

    tav_set_dispatch_routines(driver);
    driver->DriverUnload = tav_unload;

    tav_cr_sets_init();
    tav_init_pofx_routines();

    TAV_TRACE(TAV_DBG_ENTRY, "<- %s, ret = 0x%x\n", __func__, static_cast<unsigned>(STATUS_SUCCESS));
    return STATUS_SUCCESS;
}

VOID NTAPI tav_unload(PDRIVER_OBJECT driver)
{
    UNREFERENCED_PARAMETER(driver);
    TAV_TRACE(TAV_DBG_INFO, "-> Driver Unload, version : %s \n", TAV_DRIVER_VERSION);
    tav_cr_sets_uninit();
    TAV_TRACE(TAV_DBG_INFO, "<- Driver Unload, version : %s \n", TAV_DRIVER_VERSION);
    // The log goes last, after the card reader sets are torn down and the closing trace is
    // written.
    tav_memlog_free();
}
