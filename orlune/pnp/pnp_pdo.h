// Child disk devices, one per LUN: creation, INQUIRY data and Plug and Play.
#pragma once

#include <nt/kernel.h>

#include "../frame/pdx.h"

// Card-type families: the low four bits of media_card.card_type.
constexpr UCHAR CARD_FAMILY_MASK = 0x0F;
constexpr UCHAR CARD_FAMILY_SD = 0x01;
constexpr UCHAR CARD_FAMILY_MS = 0x02;
// Card types.
constexpr UCHAR CARD_TYPE_SD = 0x01;
constexpr UCHAR CARD_TYPE_SDHC = 0x11;
constexpr UCHAR CARD_TYPE_SDXC = 0x21;
constexpr UCHAR CARD_TYPE_MMC = 0x81;
constexpr UCHAR CARD_TYPE_MS = 0x02;
// media_card.flags
constexpr ULONG MEDIA_CARD_PRESENT = 0x01;
constexpr ULONG MEDIA_CARD_WP = 0x02;
constexpr ULONG MEDIA_CARD_CHANGED = 0x04; // reported once as unit attention

// Creates (or replaces) the child device of a LUN.
NTSTATUS FdoCreatePdoDevice(PDEVICE_OBJECT Fdo, ULONG LunNum);
// The LUN's child is one the PnP manager has (not removed).
bool held_by_pnp(fdo_pdx* pdx, ULONG lun);
// A child for the LUN of a newly initialised card: a new one, or the one the
// PnP manager still holds with the card's INQUIRY data.
NTSTATUS create_child(fdo_pdx* pdx, ULONG lun);
// Builds the INQUIRY data of a LUN's child for the current card and settings.
void BuildInquiryData(fdo_pdx* pdx, inquiry_data* destination, ULONG LunNum);
// Frees what a child still holds and deletes its device object.
void PdoDelete(PDEVICE_OBJECT Pdo);

NTSTATUS PdoDispatchPnp(PDEVICE_OBJECT Pdo, PIRP Irp);
// Identifiers, description text and bus information of a child.
NTSTATUS PdoPnpQueryId(PDEVICE_OBJECT Pdo, PIRP Irp);
NTSTATUS PdoPnpQueryDeviceText(PDEVICE_OBJECT Pdo, PIRP Irp);
// The description and friendly name of a child: by LUN while the children are
// per LUN, else by the card it holds.
PCWSTR PdoDiskText(fdo_pdx* pdx, pdo_pdx* child);
NTSTATUS PdoPnpQueryBusInformation(PDEVICE_OBJECT Pdo, PIRP Irp);

inline pdo_pdx* pdo_of(PDEVICE_OBJECT device)
{
    return static_cast<pdo_pdx*>(device->DeviceExtension);
}
inline fdo_pdx* parent_of(pdo_pdx* child)
{
    return fdo_of(child->parent);
}
