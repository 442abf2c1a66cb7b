// The simulated machine as the HAL, DMA and interrupt code of ntsim reach it:
// one hwsim::Platform attached for the length of a test, and the resource
// tables kept beside it (I/O-space mappings, contiguous memory, DMA adapters,
// connected interrupts), each reported when its driver unloads still holding it.
#pragma once

#include <cstdint>
#include <string>

#include <hwsim/platform.h>
#include <nt/kernel.h>

namespace ntsim::hal {

// Attaches the machine (and becomes its interrupt sink); nullptr detaches it.
// Attaching forgets every table of the previous machine.
void attach(hwsim::Platform* platform);
bool attached();
// The attached machine; a test without one fails at the first hardware access.
hwsim::Platform& platform();

// Physical address of the machine's ACPI RSDP, where firmware-table queries start
// (zero: the machine has no ACPI tables). Attaching a machine forgets it.
void set_acpi_root(uint64_t rsdp);

// The driver whose code is calling (owner of what it allocates), or nullptr.
PDRIVER_OBJECT caller_driver();

// Reports through the verifier every mapping, contiguous block, DMA adapter,
// connected interrupt and power-framework registration `driver` still holds. Returns the number reported.
size_t check_unload(PDRIVER_OBJECT driver);

// What PnP assigned to a started PCI function: its address and its interrupts.
struct InterruptAssignment {
    uint32_t bdf = 0;                 // bus << 8 | device << 3 | function
    bool has_line = false;
    unsigned line = 0;                // the machine's line number
    unsigned messages = 0;            // message interrupts granted (0: none)
};
// Records (or, with nullptr, forgets) what a PDO's function was assigned.
void assign_interrupts(PDEVICE_OBJECT pdo, const InterruptAssignment* assignment);
bool assigned_interrupts(PDEVICE_OBJECT pdo, InterruptAssignment* out);

// Vectors and IRQLs of the translated interrupt resources.
constexpr KIRQL kLineIrql = 5;
constexpr KIRQL kMessageIrql = 6;
constexpr ULONG kLineVectorBase = 0x50;
constexpr ULONG kMessageVectorBase = 0x80;

// Pages of simulated physical memory below 4 GiB for the HAL's own use (common
// buffers, bounce pages), not counted as a driver's contiguous memory.
bool physical_allocate(SIZE_T length, uint64_t* pa, PVOID* host);
void physical_release(uint64_t pa);

// Per-module tables, reset when a machine is attached and checked at unload.
void io_space_reset();
size_t io_space_check_unload(PDRIVER_OBJECT driver);
void contiguous_reset();
size_t contiguous_check_unload(PDRIVER_OBJECT driver);
void dma_reset();
size_t dma_check_unload(PDRIVER_OBJECT driver);
void interrupts_reset();
size_t interrupts_check_unload(PDRIVER_OBJECT driver);
hwsim::InterruptSink& interrupt_sink();

std::string hex64(uint64_t value);

} // namespace ntsim::hal
