// A started reader with an SD card for the power tests: virtual-time waits for
// the reader to reach a power state, and the identifications the card saw.
#pragma once

#include <ntsim/power_host.h>
#include <orlune/power/rtd3_idle.h>

#include "pq_sd_fixture.h"

namespace pq_test {

// A write the disk sends from a thread of its own, so that the test can go
// on while the write is in the card; joined before the test ends.
struct BackgroundWrite {
    ntsim_test::StandInDisk* disk;
    ULONG lba;
    std::vector<UCHAR> data;
    NTSTATUS status = STATUS_PENDING;
    PVOID thread = nullptr;

    static VOID NTAPI write(PVOID context)
    {
        auto* w = static_cast<BackgroundWrite*>(context);
        w->status = w->disk->write(w->lba, w->data, 512).status;
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
    void start()
    {
        HANDLE handle = nullptr;
        ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, write, this),
                  STATUS_SUCCESS);
        ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
                  STATUS_SUCCESS);
        ZwClose(handle);
    }
    void join()
    {
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
    }
};

class PqPowerTest : public PqSdTest {
protected:
    static void wait_ms(LONGLONG ms)
    {
        LARGE_INTEGER t;
        t.QuadPart = -ms * 10000;
        KeDelayExecutionThread(KernelMode, FALSE, &t);
    }
    // Virtual time in steps of 100 ms until `done` holds (at most `ms`).
    template <typename Pred>
    static bool wait_for(Pred done, LONGLONG ms = 20000)
    {
        for (LONGLONG waited = 0; waited < ms; waited += 100) {
            if (done())
                return true;
            wait_ms(100);
        }
        return done();
    }
    // The reader is back in D0 with its re-initialisation done.
    bool wait_d0()
    {
        return wait_for([&] { return pdx()->PowerState == PowerDeviceD0 && KeReadStateEvent(&pdx()->PwrOnEvent); });
    }
    // In runtime D3 with the power-down done: the driver's state says D3 as
    // soon as the power-down starts, so the function must also have left D0
    // (D3hot, or no power at all in D3cold).
    bool in_runtime_d3()
    {
        return (pdx()->Rtd3CtrlFlag & RTD3_CTRL_IS_RTD3_ING) && pdx()->PowerState == PowerDeviceD3 &&
               (!reader->powered() || reader->power_state() != 0);
    }
    // ALL_SEND_CID commands the card saw: one per identification.
    size_t identifications()
    {
        size_t n = 0;
        for (uint32_t c : commands_seen())
            n += c == 2;
        return n;
    }
    ntsim_test::StandInDisk* disk() { return children().empty() ? nullptr : ntsim_test::DiskClass::above(children()[0]); }
};

} // namespace pq_test
