// The stand-in disk class driver above one child disk of the test bus, for the tests of
// the stand-in itself.
#pragma once

#include <gtest/gtest.h>

#include "pnp_child_bus.h"
#include "support/disk_class_stand_in.h"
#include "support/pci_stand_in.h"

class DiskStandInTest : public ntsim_test::PciStandIn {
protected:
    void SetUp() override { child_bus::reset(); }

    // Waits `ms` of virtual time in the running thread.
    static void delay_ms(LONGLONG ms)
    {
        LARGE_INTEGER interval;
        interval.QuadPart = -ms * 10000;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }

    // Starts the bus with one disk and runs `body` with the disk device above it; `body`
    // may remove the disk itself.
    template <typename Body>
    void with_disk(Body body)
    {
        run([&] {
            PDRIVER_OBJECT disk = ntsim_test::DiskClass::load(child_bus::kChildId);
            child_bus::plug(0);
            PDRIVER_OBJECT bus = load_and_start(child_bus::entry, u"childbus", kHardwareId);
            ntsim_test::StandInDisk* d = ntsim_test::DiskClass::above(child_bus::slot(0).pdo);
            ASSERT_NE(d, nullptr);
            body(*d);
            finish(bus);
            ntsim_test::DiskClass::unload(disk);
        });
    }
};
