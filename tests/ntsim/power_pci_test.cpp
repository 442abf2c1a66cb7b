// The PCI bus driver's power side under a function driver: a wait-wake request
// completed by the function's PME (which also wakes a sleeping system), and
// D3cold with the configuration the machine loses (BARs, command, MSI) put back
// when power returns.
#include <gtest/gtest.h>

#include <cstring>

#include "pnp_child_bus.h"
#include "support/pci_stand_in.h"

#include <ntsim/power_host.h>

namespace {

using ntsim_test::StandInFunction;

// Carries the result of one power request from its completion callback to the waiting test. Status
// stays STATUS_PENDING until then, which lets a test check that a request is still outstanding.
struct Request {
    KEVENT done;
    UCHAR minor = 0;
    NTSTATUS status = STATUS_PENDING;
};

VOID NTAPI request_done(PDEVICE_OBJECT, UCHAR minor, POWER_STATE, PVOID context, PIO_STATUS_BLOCK iosb)
{
    auto* r = static_cast<Request*>(context);
    r->minor = minor;
    r->status = iosb->Status;
    // Set last: the waiter may return as soon as the event is signalled, and the Request lives on
    // its stack, so the record must not be touched after this.
    KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
}

class PciPower : public ntsim_test::PciStandIn {
protected:
    void SetUp() override { child_bus::reset(); }

    uint32_t cfg(uint16_t offset, unsigned size) { return function->config_read(offset, size); }
    // The PM control/status register lies 4 bytes into the capability, and bit 8 is PME enable.
    bool pme_enabled() { return cfg(StandInFunction::kPm + 4, 2) & 0x100; }

    // A device power request through the whole stack, waited for.
    NTSTATUS set_device_state(DEVICE_POWER_STATE state)
    {
        Request r;
        KeInitializeEvent(&r.done, NotificationEvent, FALSE);
        POWER_STATE ps;
        ps.DeviceState = state;
        // STATUS_PENDING is the normal answer to an accepted request; the outcome arrives through
        // request_done. The wait has no timeout, so `r` outlives the callback.
        EXPECT_EQ(PoRequestPowerIrp(pdo(), IRP_MN_SET_POWER, ps, request_done, &r, nullptr), STATUS_PENDING);
        KeWaitForSingleObject(&r.done, Executive, KernelMode, FALSE, nullptr);
        return r.status;
    }
};

TEST_F(PciPower, APmeCompletesWaitWakeAndWakesTheSystem)
{
    run([&] {
        PDRIVER_OBJECT bus = load_and_start(child_bus::entry, u"childbus", kHardwareId);
        Request wake;
        KeInitializeEvent(&wake.done, NotificationEvent, FALSE);
        POWER_STATE ps;
        // For a wait-wake request this names the deepest system state the device should be able to
        // wake the machine from, here S3, the one entered below.
        ps.SystemState = PowerSystemSleeping3;
        ASSERT_EQ(PoRequestPowerIrp(pdo(), IRP_MN_WAIT_WAKE, ps, request_done, &wake, nullptr), STATUS_PENDING);
        EXPECT_TRUE(pme_enabled());
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
        // Going to sleep must not complete the request; that is left to the PME.
        EXPECT_EQ(wake.status, STATUS_PENDING);

        function->signal_pme();
        KeWaitForSingleObject(&wake.done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(wake.minor, IRP_MN_WAIT_WAKE);
        EXPECT_EQ(wake.status, STATUS_SUCCESS);
        EXPECT_FALSE(pme_enabled());
        ntsim::pnp::wait_idle();  // the wake-up transition runs there
        EXPECT_EQ(ntsim::power::system_state(), PowerSystemWorking);
        // The last entry shows that the return to S0 reached the function driver too, beyond the
        // system state changing.
        EXPECT_EQ(child_bus::power_log().back(), "bus set S0");
        finish(bus);
    });
}

TEST_F(PciPower, D3coldRestoresBarsCommandAndMsiWhenPowerReturns)
{
    run([&] {
        PDRIVER_OBJECT bus = load_and_start(child_bus::entry, u"childbus", kHardwareId);
        D3COLD_SUPPORT_INTERFACE d3{};
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb;
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, pdo(), nullptr, 0, nullptr, &event, &iosb);
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
        sp->MinorFunction = IRP_MN_QUERY_INTERFACE;
        sp->Parameters.QueryInterface.InterfaceType = &GUID_D3COLD_SUPPORT_INTERFACE;
        sp->Parameters.QueryInterface.Size = sizeof d3;
        sp->Parameters.QueryInterface.Version = D3COLD_SUPPORT_INTERFACE_VERSION;
        sp->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&d3);
        // PnP requests start out as not supported, so a driver that does not know the interface
        // leaves that status and the assertion below catches it.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        // The I/O manager frees this request when it completes, so `irp` is not used after the
        // call and the result is read from iosb.
        if (IoCallDriver(pdo(), irp) == STATUS_PENDING)
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        ASSERT_EQ(iosb.Status, STATUS_SUCCESS);
        // Opts the device in to D3cold, so that the D3 request below may take its power away
        // altogether.
        d3.SetD3ColdSupport(d3.Context, TRUE);

        const uint16_t msi = StandInFunction::kMsi;
        // Taken before power goes, for comparison afterwards: BAR 0, the command register, and the
        // MSI control, address and data. Data at offset 8 is the layout of a capability with a
        // 32-bit address.
        const uint32_t bar = cfg(0x10, 4), command = cfg(0x04, 2), msi_control = cfg(msi + 2, 2),
                       msi_address = cfg(msi + 4, 4), msi_data = cfg(msi + 8, 2);
        // Without a BAR assigned and MSI enabled, the later comparisons could match zeros and
        // prove no restore.
        ASSERT_NE(bar, 0u);
        ASSERT_TRUE(function->msi_enabled());

        EXPECT_EQ(set_device_state(PowerDeviceD3), STATUS_SUCCESS);
        // Tells D3cold from D3hot, in which the function would keep its power.
        EXPECT_FALSE(function->powered());
        D3COLD_LAST_TRANSITION_STATUS last;
        d3.GetLastTransitionStatus(d3.Context, &last);
        EXPECT_EQ(last, LastDStateTransitionD3cold);

        EXPECT_EQ(set_device_state(PowerDeviceD0), STATUS_SUCCESS);
        EXPECT_TRUE(function->powered());
        EXPECT_EQ(cfg(0x10, 4), bar);
        EXPECT_EQ(cfg(0x04, 2), command);
        EXPECT_EQ(cfg(msi + 2, 2), msi_control);
        EXPECT_EQ(cfg(msi + 4, 4), msi_address);
        EXPECT_EQ(cfg(msi + 8, 2), msi_data);
        EXPECT_TRUE(function->msi_enabled());
        EXPECT_EQ(cfg(StandInFunction::kPm + 4, 2) & 3, 0u);  // D0 in the PM capability
        // The interface was handed out with a reference, which is dropped before the driver goes
        // away.
        d3.InterfaceDereference(d3.Context);
        finish(bus);
    });
}

} // namespace
