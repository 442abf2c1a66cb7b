// Plug and Play of the function device: start (finished in a work item), stop, surprise
// removal, removal, and the query and cancel transitions.
#pragma once

#include <nt/kernel.h>

#include "device_ext.h"

// Changes the device's Plug and Play state under its StateLock, keeping the old one.
void tav_set_fdo_state(fdx* fdx, LONG state);

// Passes the request down without waiting and gives back the count the dispatcher took.
NTSTATUS tav_pnp_pass_down(fdx* fdx, PIRP irp);

NTSTATUS tav_pnp_fdo_start_dev(fdx* fdx, PIRP irp);

// Stops the worker threads (card detect, polling, internal device control, io, ...).
void tav_stop_worker_threads(fdx* fdx);

// Relations, capabilities and resource requirements (pnp_fdo_query.cpp).
NTSTATUS tav_pnp_fdo_query_dev_relations(fdx* fdx, PIRP irp);
NTSTATUS tav_pnp_fdo_query_capabilities(fdx* fdx, PIRP irp);
NTSTATUS tav_pnp_fdo_filter_resource_require(fdx* fdx, PIRP irp);
