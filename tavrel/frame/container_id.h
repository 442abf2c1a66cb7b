// Container identifiers of the children, by the parameter container_id_mode: 1 the
// reader's own, 2 a random GUID, 3 a GUID made with SHA-1 from the card type, the LUN and
// the reader's PCI location; anything else none (the system assigns one).
#pragma once

#include <nt/kernel.h>

#include "device_ext.h"

// The answer of BusQueryContainerID: *id is a new 80-byte wide text (tag "IQ12") or NULL.
NTSTATUS tav_query_container_id(pdx* pdx, PWCHAR* id);

// Reads the reader's own "ContainerID" into ReaderContainerId once.
NTSTATUS tav_update_fdo_container_id(fdx* fdx);

// A GUID from the first 16 bytes of the SHA-1 digest of `name` (no version bits set).
bool tav_sha_create_guid(const UCHAR* name, ULONG length, GUID* guid);
