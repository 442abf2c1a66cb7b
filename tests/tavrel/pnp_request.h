// Plug and Play requests a test sends straight to one device, as the PnP manager would
// send them (status preset to STATUS_NOT_SUPPORTED), waited for at PASSIVE_LEVEL.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nt/kernel.h>

namespace pnp_test {

struct Answer {
    NTSTATUS status;
    ULONG_PTR information;
};

inline Answer send_pnp(PDEVICE_OBJECT device, UCHAR minor, const std::function<void(IO_STACK_LOCATION&)>& fill = {},
                       ULONG_PTR information = 0)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, device, nullptr, 0, nullptr, &done, &iosb);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MinorFunction = minor;
    if (fill)
        fill(*stack);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = information;
    if (IoCallDriver(device, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return {iosb.Status, iosb.Information};
}

// The strings of an identifier answer, its pool freed: one string, or for hardware and
// compatible identifiers the strings of the multi-string; none when the request failed
// or returned nothing.
inline std::vector<std::u16string> query_id(PDEVICE_OBJECT device, BUS_QUERY_ID_TYPE type)
{
    const Answer a =
        send_pnp(device, IRP_MN_QUERY_ID, [type](IO_STACK_LOCATION& s) { s.Parameters.QueryId.IdType = type; });
    std::vector<std::u16string> out;
    if (!NT_SUCCESS(a.status) || a.information == 0)
        return out;
    const auto* p = reinterpret_cast<const char16_t*>(a.information);
    const bool multi = type == BusQueryHardwareIDs || type == BusQueryCompatibleIDs;
    do {
        out.emplace_back(p);
        p += out.back().size() + 1;
    } while (multi && *p != 0);
    ExFreePool(reinterpret_cast<PVOID>(a.information));
    return out;
}

inline Answer query_relations(PDEVICE_OBJECT device, DEVICE_RELATION_TYPE type)
{
    return send_pnp(device, IRP_MN_QUERY_DEVICE_RELATIONS,
                    [type](IO_STACK_LOCATION& s) { s.Parameters.QueryDeviceRelations.Type = type; });
}

// QUERY_CAPABILITIES on a record the PnP manager prepared (Version 1, its full size,
// Address and UINumber unknown), or on `caps` as the caller left it.
inline NTSTATUS query_capabilities(PDEVICE_OBJECT device, DEVICE_CAPABILITIES* caps, bool prepare = true)
{
    if (prepare) {
        *caps = {};
        caps->Size = sizeof(*caps);
        caps->Version = 1;
        caps->Address = 0xFFFFFFFF;
        caps->UINumber = 0xFFFFFFFF;
    }
    return send_pnp(device, IRP_MN_QUERY_CAPABILITIES,
                    [caps](IO_STACK_LOCATION& s) { s.Parameters.DeviceCapabilities.Capabilities = caps; })
        .status;
}

} // namespace pnp_test
