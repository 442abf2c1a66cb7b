// Hardware start-up and clean-up of the reader: the register window, the interrupt, the
// DMA adapter, the core, and the DMA buffers that the bounce path and the cache use.
// Start-up runs in the start work item before any worker thread, clean-up in the stop
// and removal paths after the threads have ended; both at PASSIVE_LEVEL.
#pragma once

#include <nt/kernel.h>

struct fdx;
struct transport;

NTSTATUS tav_dev_specific_startup(fdx* fdx, PIRP irp);
NTSTATUS tav_dev_specific_cleanup(fdx* fdx);
NTSTATUS tav_pcie_specific_startup(fdx* fdx, PIRP irp);
NTSTATUS tav_pcie_specific_cleanup(fdx* fdx);

// Maps the register window and connects the interrupt from the translated resources of
// START_DEVICE, then takes the DMA adapter. Unmapping gives all of it back (0).
NTSTATUS tav_pcie_map_hw_resources(fdx* fdx, PIRP irp);
NTSTATUS tav_pcie_unmap_hw_resources(fdx* fdx);

// Init and release hooks of the "PCIe" transport class: the 4 KiB host command buffer.
int init_transport_pcie(transport* tr, fdx* fdx);
int release_transport_pcie(transport* tr);

// Read/write cache buffers and the 1 MiB bounce buffer, physically contiguous below 4 GiB.
NTSTATUS tav_alloc_tdma_buffer(fdx* fdx);
void tav_free_tdma_buffer(fdx* fdx);
NTSTATUS tav_alloc_4k_align_buffer(fdx* fdx);
void tav_free_4k_align_buffer(fdx* fdx);
