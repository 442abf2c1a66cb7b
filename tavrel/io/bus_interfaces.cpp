// The standard bus interface and the D3cold support interface of the reader's PCI
// function, obtained from the bus driver with IRP_MN_QUERY_INTERFACE.
#include "bus_interfaces.h"

#include "../frame/trace.h"

namespace {

// Sends IRP_MN_QUERY_INTERFACE for `type` to the top of the device's stack and waits.
// `preset_information`: the D3cold query also presets Information to 0.
NTSTATUS query_interface(PDEVICE_OBJECT device, const GUID& type, USHORT size, USHORT version, PINTERFACE buffer,
                         bool preset_information)
{
    KEVENT done;
    IO_STATUS_BLOCK iosb;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The reference keeps the top device object alive until the query is over, so both exits below
    // must drop it.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    // The I/O manager owns this IRP: on completion it copies the final status to iosb, sets done
    // and frees the IRP. So nothing here frees it, and it is not touched after IoCallDriver.
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, NULL, 0, NULL, &done, &iosb);
    if (irp == NULL) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_PNP;
    stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
    stack->Parameters.QueryInterface.InterfaceType = &type;
    stack->Parameters.QueryInterface.Size = size;
    stack->Parameters.QueryInterface.Version = version;
    stack->Parameters.QueryInterface.Interface = buffer;
    stack->Parameters.QueryInterface.InterfaceSpecificData = NULL;
    // A PnP IRP must start as not supported. Drivers that do not know the interface pass it down
    // unchanged, so an interface nobody provides comes back as a failure and not as a success with
    // an unfilled buffer.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    if (preset_information) {
        irp->IoStatus.Information = 0;
    }
    NTSTATUS status = IoCallDriver(top, irp);
    // Any other return value is already the final status. The wait has no timeout because done and
    // iosb live in this stack frame, and returning while the IRP is still pending would let its
    // completion write into a dead frame.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        status = iosb.Status;
    }
    ObDereferenceObject(top);
    return status;
}

} // namespace

NTSTATUS tav_get_pci_bus_interface_standard(PDEVICE_OBJECT device, PBUS_INTERFACE_STANDARD bus_interface)
{
    TAV_TRACE(TAV_DBG_ENTRY, "-> %s\n", __func__);
    NTSTATUS status = query_interface(device, GUID_BUS_INTERFACE_STANDARD, sizeof(BUS_INTERFACE_STANDARD), 1,
                                      reinterpret_cast<PINTERFACE>(bus_interface), false);
    TAV_TRACE(TAV_DBG_ENTRY, "<- %s, ret = 0x%x\n", __func__, static_cast<unsigned>(status));
    return status;
}

NTSTATUS tav_pcie_get_d3cold_support_interface(PDEVICE_OBJECT device, PD3COLD_SUPPORT_INTERFACE d3cold_interface)
{
    TAV_TRACE(TAV_DBG_ENTRY, "-> %s\n", __func__);
    NTSTATUS status = query_interface(device, GUID_D3COLD_SUPPORT_INTERFACE, sizeof(D3COLD_SUPPORT_INTERFACE),
                                      D3COLD_SUPPORT_INTERFACE_VERSION, reinterpret_cast<PINTERFACE>(d3cold_interface),
                                      true);
    TAV_TRACE(TAV_DBG_ENTRY, "<- %s, ret = 0x%x\n", __func__, static_cast<unsigned>(status));
    return status;
}

// Needs a filled fdx->D3ColdInterface, as it calls straight through its function pointer. If the
// call fails, DeepestWakeableDstate stays at not wakeable and D3ColdSupported keeps its earlier
// value.
NTSTATUS tav_get_d3cold_capability_from_system(fdx* fdx)
{
    TAV_TRACE(TAV_DBG_TRANSPORT, "Check if D3Cold support \n");
    DEVICE_WAKE_DEPTH depth = DeviceWakeDepthNotWakeable;
    fdx->DeepestWakeableDstate = depth;
    NTSTATUS status = fdx->D3ColdInterface.GetIdleWakeInfo(fdx->D3ColdInterface.Context, PowerSystemWorking, &depth);
    if (status != STATUS_SUCCESS) {
        TAV_TRACE(TAV_DBG_ERROR, "GetIdleWakeInfo failed 0x%x \n", static_cast<unsigned>(status));
        TAV_TRACE(TAV_DBG_ENTRY, "<- %s, ret = 0x%x\n", __func__, static_cast<unsigned>(status));
        return status;
    }
    fdx->DeepestWakeableDstate = depth;
    TAV_TRACE(TAV_DBG_TRANSPORT, "GetIdleWakeInfo DeepestWakeDepth=0x%x \n", static_cast<unsigned>(depth));
    // The enumeration rises from not wakeable (0) through D0 (1) to D3hot (4) and D3cold (5), so
    // waking from D3hot is enough: a depth of 4 or 5 sets the flag, while D2 (3) clears it.
    if (fdx->DeepestWakeableDstate >= DeviceWakeDepthD3hot) {
        fdx->D3ColdSupported = 1;
        TAV_TRACE(TAV_DBG_TRANSPORT, "System support D3Cold RTD3\n");
    } else {
        fdx->D3ColdSupported = 0;
        TAV_TRACE(TAV_DBG_ERROR, "System do not support RTD3 \n");
    }
    return STATUS_SUCCESS;
}

NTSTATUS tav_pcie_init_bus_interface(fdx* fdx)
{
    TAV_TRACE(TAV_DBG_ENTRY, "-> %s\n", __func__);
    NTSTATUS status = tav_get_pci_bus_interface_standard(fdx->Self, &fdx->BusInterface);
    // An OsLevel of 3 or more skips the D3cold part, leaves its fields as they were and returns
    // the status of the standard query. A failure further down does not give back the standard
    // interface, which stays held until tav_pcie_release_bus_interfaces.
    if (NT_SUCCESS(status) && fdx->OsLevel <= 2) {
        TAV_TRACE(TAV_DBG_TRANSPORT, "Win8 OS, tav_pcie_get_d3cold_support_interface \n");
        status = tav_pcie_get_d3cold_support_interface(fdx->Self, &fdx->D3ColdInterface);
        if (!NT_SUCCESS(status)) {
            TAV_TRACE(TAV_DBG_ERROR, "tav_pcie_get_d3cold_support_interface failed \n");
        } else {
            status = tav_get_d3cold_capability_from_system(fdx);
            if (!NT_SUCCESS(status)) {
                TAV_TRACE(TAV_DBG_ERROR, "tav_get_d3cold_capability_from_system failed \n");
            }
        }
    }
    TAV_TRACE(TAV_DBG_ENTRY, "<- %s, ret = 0x%x\n", __func__, static_cast<unsigned>(status));
    return status;
}

// The bus driver counts the references its interfaces hand out; each one taken at
// AddDevice is given back when the function device goes.
void tav_pcie_release_bus_interfaces(fdx* fdx)
{
    // A null pointer means that the interface was not obtained or has already been released, so
    // this also works after a partly failed start.
    if (fdx->D3ColdInterface.InterfaceDereference != NULL) {
        fdx->D3ColdInterface.InterfaceDereference(fdx->D3ColdInterface.Context);
    }
    if (fdx->BusInterface.InterfaceDereference != NULL) {
        fdx->BusInterface.InterfaceDereference(fdx->BusInterface.Context);
    }
    // Clearing both structures makes a second call harmless and leaves no pointers into the bus
    // driver behind. It has to come after the dereferences, which need the Context.
    RtlZeroMemory(&fdx->D3ColdInterface, sizeof(fdx->D3ColdInterface));
    RtlZeroMemory(&fdx->BusInterface, sizeof(fdx->BusInterface));
}
