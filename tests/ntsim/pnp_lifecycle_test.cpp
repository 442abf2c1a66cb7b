// The PnP manager with a tiny function driver on the stand-in PCI function:
// start with resources, the bus interface, stop/start, orderly and surprise removal.
#include <gtest/gtest.h>

#include <vector>

#include "pnp_forward.h"
#include "support/pci_stand_in.h"

namespace {

using ntsim::pnp::DeviceState;

// What the driver was sent and given. Its routines are plain functions without a test pointer, so
// they share the one global g_seen, which SetUp resets. All fields are outputs except
// query_remove_answer, which a test sets to steer the driver.
struct Seen {
    // Minor codes in order of arrival, refused requests included.
    std::vector<UCHAR> minors;
    ULONG memory_length = 0;
    bool message = false;
    ULONG vector = 0;
    USHORT vendor = 0;
    // A failure status here makes dispatch_pnp refuse QUERY_REMOVE_DEVICE with that status.
    NTSTATUS query_remove_answer = STATUS_SUCCESS;
};
Seen g_seen;

// Walks the first full descriptor of the list, which must be present. A later descriptor of the
// same type overwrites an earlier one.
void note_resources(PCM_RESOURCE_LIST translated)
{
    for (ULONG i = 0; i < translated->List[0].PartialResourceList.Count; i++) {
        const auto& d = translated->List[0].PartialResourceList.PartialDescriptors[i];
        if (d.Type == CmResourceTypeMemory)
            g_seen.memory_length = d.u.Memory.Length;
        if (d.Type == CmResourceTypeInterrupt) {
            g_seen.message = (d.Flags & CM_RESOURCE_INTERRUPT_MESSAGE) != 0;
            // The two interrupt forms share a union, and the message flag tells which member is
            // filled; the other would give a meaningless vector.
            g_seen.vector = g_seen.message ? d.u.MessageInterrupt.Translated.Vector : d.u.Interrupt.Vector;
        }
    }
}

// Asks the bus driver below for its bus interface and reads the vendor ID through it. When the
// query fails, g_seen.vendor keeps its zero, which expect_start then reports.
void read_vendor(PDEVICE_OBJECT lower)
{
    BUS_INTERFACE_STANDARD bus{};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb;
    // The I/O manager frees this IRP once it completes, so the outcome is read from iosb and irp
    // is not touched after IoCallDriver.
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, lower, nullptr, 0, nullptr, &event, &iosb);
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MinorFunction = IRP_MN_QUERY_INTERFACE;
    sp->Parameters.QueryInterface.InterfaceType = &GUID_BUS_INTERFACE_STANDARD;
    sp->Parameters.QueryInterface.Size = sizeof bus;
    sp->Parameters.QueryInterface.Version = 1;
    sp->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&bus);
    // A PnP request starts as not supported, so one that no driver handles comes back as a failure
    // and bus is not used unfilled.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // event and iosb live on this stack frame, so the function must not return while the request
    // is pending.
    if (IoCallDriver(lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    if (NT_SUCCESS(iosb.Status)) {
        // Two bytes at offset 0 of configuration space are the vendor ID.
        bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, &g_seen.vendor, 0, 2);
        // The interface is handed out with a reference held for the caller, dropped here after its
        // last use.
        bus.InterfaceDereference(bus.Context);
    }
}

// Start is handled on the way back up, removal tears the device down, and a refused query ends
// here. Everything else goes down the stack without waiting.
NTSTATUS NTAPI dispatch_pnp(PDEVICE_OBJECT fdo, PIRP irp)
{
    PDEVICE_OBJECT lower = pnp_test::lower_of(fdo);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    g_seen.minors.push_back(sp->MinorFunction);
    switch (sp->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The drivers below must start the device first; its configuration is read only after they
        // succeed. forward_and_wait stops the completion on its way up, so the IRP still belongs
        // to this driver and has to be completed below, on failure too.
        NTSTATUS status = pnp_test::forward_and_wait(lower, irp);
        if (NT_SUCCESS(status)) {
            note_resources(sp->Parameters.StartDevice.AllocatedResourcesTranslated);
            read_vendor(lower);
        }
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
        if (!NT_SUCCESS(g_seen.query_remove_answer)) {
            // A refusal is completed here and not passed down, so the lower drivers never see this
            // query.
            irp->IoStatus.Status = g_seen.query_remove_answer;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return g_seen.query_remove_answer;
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE:
        // remove_fdo deletes fdo, so nothing may use it or its extension afterwards.
        return pnp_test::remove_fdo(fdo, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        // A function driver marks these as successful before it passes them down, since a lower
        // driver may leave the status as it finds it.
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    // Requests the driver does not know keep the status they came with, so the answer is left to
    // the drivers below.
    default:
        break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

NTSTATUS NTAPI add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) { return pnp_test::add_fdo(driver, pdo); }

VOID NTAPI unload(PDRIVER_OBJECT) {}

NTSTATUS NTAPI entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->DriverExtension->AddDevice = add_device;
    driver->MajorFunction[IRP_MJ_PNP] = dispatch_pnp;
    // Unload has nothing to free, as remove_fdo already deleted the device, but a driver without
    // this routine could not be unloaded.
    driver->DriverUnload = unload;
    return STATUS_SUCCESS;
}

class PnpLifecycle : public ntsim_test::PciStandIn {
protected:
    void SetUp() override { g_seen = Seen{}; }
    // The setting belongs to the PnP manager, not to this fixture, so it is put back for later
    // tests, even after a failed check.
    void TearDown() override { ntsim::pnp::allow_message_interrupts(true); }

public:
    // The driver loaded and bound, the function's stack added but not started.
    PDRIVER_OBJECT load_and_add()
    {
        PDRIVER_OBJECT driver = nullptr;
        EXPECT_EQ(ntsim::io::load_driver(entry, u"lifecycle", &driver), STATUS_SUCCESS);
        ntsim::pnp::bind_driver(kHardwareId, driver);
        // Comes after the binding, so the manager already knows the driver when it builds the
        // function's stack.
        ntsim::pnp::add_machine();
        return driver;
    }

    // Runs check while the device is started, between load_and_start and finish. It is public
    // because expect_start, a free function, calls it.
    template <typename Check>
    void run_start(Check check)
    {
        run([&] {
            PDRIVER_OBJECT driver = load_and_start(entry, u"lifecycle", kHardwareId);
            EXPECT_EQ(ntsim::pnp::state(pdo()), DeviceState::Started);
            check(*function);
            finish(driver);
        });
    }
};

// Starts the stand-in function with message interrupts allowed or not and checks
// what its driver was given.
void expect_start(PnpLifecycle& t, bool messages, ULONG vector)
{
    // Set before the start, when the interrupt is chosen.
    ntsim::pnp::allow_message_interrupts(messages);
    t.run_start([&](ntsim_test::StandInFunction& function) {
        EXPECT_EQ(g_seen.memory_length, 0x1000u);
        EXPECT_EQ(g_seen.message, messages);
        EXPECT_EQ(g_seen.vector, vector);
        EXPECT_EQ(g_seen.vendor, ntsim_test::StandInFunction::kVendor);
        // The function's own MSI state must agree with the kind of interrupt its driver was given.
        EXPECT_EQ(function.msi_enabled(), messages);
    });
}

TEST_F(PnpLifecycle, StartGivesTheBarAndMessageInterrupts) { expect_start(*this, true, ntsim::hal::kMessageVectorBase); }

TEST_F(PnpLifecycle, StartGivesTheLineWhenMessagesAreNotGranted)
{
    expect_start(*this, false, ntsim::hal::kLineVectorBase + 16);
}

TEST_F(PnpLifecycle, StopStartAndOrderlyRemovalInWindowsOrder)
{
    run([&] {
        PDRIVER_OBJECT driver = load_and_start(entry, u"lifecycle", kHardwareId);
        // Forgets the first start, so the expected list begins with the stop.
        g_seen.minors.clear();
        EXPECT_EQ(ntsim::pnp::stop(pdo()), STATUS_SUCCESS);
        EXPECT_EQ(ntsim::pnp::state(pdo()), DeviceState::Stopped);
        EXPECT_EQ(ntsim::pnp::start(pdo()), STATUS_SUCCESS);
        // The refused removal adds a query and a cancel and leaves the device started, so the next
        // removal can ask again.
        g_seen.query_remove_answer = STATUS_UNSUCCESSFUL;
        EXPECT_EQ(ntsim::pnp::remove(pdo()), STATUS_UNSUCCESSFUL);
        g_seen.query_remove_answer = STATUS_SUCCESS;
        EXPECT_EQ(ntsim::pnp::remove(pdo()), STATUS_SUCCESS);
        // Two minors from the stop, six from the restart, two from the refused removal and two
        // from the accepted one.
        const std::vector<UCHAR> expected = {
            IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_QUERY_RESOURCE_REQUIREMENTS,
            IRP_MN_FILTER_RESOURCE_REQUIREMENTS, IRP_MN_START_DEVICE, IRP_MN_QUERY_CAPABILITIES,
            IRP_MN_QUERY_PNP_DEVICE_STATE, IRP_MN_QUERY_DEVICE_RELATIONS, IRP_MN_QUERY_REMOVE_DEVICE,
            IRP_MN_CANCEL_REMOVE_DEVICE, IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_REMOVE_DEVICE};
        EXPECT_EQ(g_seen.minors, expected);
        EXPECT_EQ(ntsim::pnp::state(pdo()), DeviceState::Removed);
        finish(driver);
    });
}

TEST_F(PnpLifecycle, AFunctionTheMachineLosesIsSurpriseRemovedAndItsPdoDeleted)
{
    run([&] {
        PDRIVER_OBJECT driver = load_and_start(entry, u"lifecycle", kHardwareId);
        g_seen.minors.clear();
        machine.remove(1, 0, 0);
        ntsim::pnp::rescan();
        // No query comes first: the function is already gone, so the driver has nothing to refuse.
        EXPECT_EQ(g_seen.minors, (std::vector<UCHAR>{IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}));
        EXPECT_EQ(pdo(), nullptr);
        finish(driver);
    });
}

// add_machine stops after AddDevice: the stack waits, unstarted, for start(); one that
// is removed before it ever started gets REMOVE_DEVICE alone.
TEST_F(PnpLifecycle, AnAddedDeviceWaitsForItsStart)
{
    run([&] {
        PDRIVER_OBJECT driver = load_and_add();
        EXPECT_EQ(ntsim::pnp::state(pdo()), DeviceState::Added);
        // The function device is attached although no PnP request has reached it yet.
        EXPECT_NE(pdo()->AttachedDevice, nullptr);
        EXPECT_TRUE(g_seen.minors.empty());
        EXPECT_EQ(ntsim::pnp::start(pdo()), STATUS_SUCCESS);
        EXPECT_EQ(ntsim::pnp::state(pdo()), DeviceState::Started);
        EXPECT_EQ(g_seen.memory_length, 0x1000u);
        finish(driver);
    });
}

TEST_F(PnpLifecycle, AnAddedDeviceIsRemovedWithoutQueries)
{
    run([&] {
        PDRIVER_OBJECT driver = load_and_add();
        EXPECT_EQ(ntsim::pnp::remove(pdo()), STATUS_SUCCESS);
        EXPECT_EQ(g_seen.minors, (std::vector<UCHAR>{IRP_MN_REMOVE_DEVICE}));
        // The PDO outlives this removal, as the function is still in the machine; only the
        // driver's device above it is gone.
        EXPECT_EQ(pdo()->AttachedDevice, nullptr);
        finish(driver);
    });
}

} // namespace

namespace {

// Two like functions at the same slot below two root ports: the PCI bus driver's instance
// id names the bus, so each gets an instance path, and device interfaces, of its own.
TEST_F(PnpLifecycle, LikeFunctionsOnTwoBusesGetInstancePathsOfTheirOwn)
{
    static const GUID kClass = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
    // Plugged in before the enumeration, so one pass finds the fixture's function on bus 1 and
    // this one on bus 2.
    hwsim::plug_below<ntsim_test::StandInFunction>(machine, hwsim::add_root_port(machine, 0x1D, 0, 2), 0, 0);
    run([&] {
        ntsim::pnp::enumerate_machine();
        const std::u16string device = u"\\??\\PCI#VEN_1F7A&DEV_7E57&SUBSYS_7E571F7A&REV_01#";
        const std::u16string guid = u"#{12345678-9abc-def0-0102-030405060708}";
        const struct {
            uint8_t bus;
            std::u16string link;
        } cases[] = {{1, device + u"3&11583659&0&00" + guid}, {2, device + u"3&1158365A&0&00" + guid}};
        // The expected links differ in one digit of the instance id, 11583659 for bus 1 and
        // 1158365A for bus 2. No driver is loaded, so the names come from the PDOs alone.
        for (const auto& c : cases) {
            UNICODE_STRING link;
            ASSERT_EQ(IoRegisterDeviceInterface(ntsim::pnp::pci_pdo(c.bus, 0, 0), &kClass, nullptr, &link), STATUS_SUCCESS);
            // Length counts bytes, and each UTF-16 unit takes two.
            EXPECT_EQ(std::u16string(link.Buffer, link.Length / 2), c.link) << "bus " << int(c.bus);
            // The registration allocated the link's buffer, and the caller has to free it.
            RtlFreeUnicodeString(&link);
        }
        ntsim::pnp::remove_all();
    });
}

} // namespace
