/*
 * Builds the simulated machine and carries accesses between its users and the PCI functions.
 * Configuration accesses by bus/device/function, by ECAM address or through ports 0xCF8/0xCFC all
 * end in the same function object, looked up by bdf in functions_; memory accesses try RAM, then
 * ECAM, then the BARs. In the other direction the route_ methods pass interrupts and PMEs to the
 * sink, if one is set. The lock is recursive, so a function may call back into the machine on the
 * thread that is already accessing it.
 */
#include "machine.h"

#include <cstring>
#include <stdexcept>

namespace hwsim {

namespace {

constexpr uint16_t CONFIG_ADDRESS_PORT = 0xCF8;
constexpr uint16_t CONFIG_DATA_PORT = 0xCFC;
constexpr uint32_t CONFIG_ADDRESS_ENABLE = 0x80000000;
constexpr unsigned ECAM_BUS_SHIFT = 20;

uint64_t all_ones(unsigned size)
{
    // A 64-bit shift by 64 is undefined, so 8 bytes are handled apart; size 2 gives (1 << 16) - 1
    // = 0xFFFF.
    return size >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * size)) - 1;
}

bool ranges_overlap(PhysAddr a, uint64_t a_len, PhysAddr b, uint64_t b_len)
{
    // Both ranges are half-open, so ranges that only touch do not overlap: the default BAR window
    // ends at 0xE0000000, exactly where ECAM starts.
    return a < b + b_len && b < a + a_len;
}

} // namespace

Machine::Machine(Scheduler& scheduler, MachineConfig config)
    : scheduler_(scheduler),
      config_(std::move(config)),
      ram_(config_.ram_base, config_.ram_size),
      next_line_(config_.first_interrupt_line),
      next_bar_(config_.bar_window_base)
{
    const EcamWindow& ecam = config_.ecam;
    // One bus takes 1 MiB of ECAM: 32 devices of 8 functions with 4 KiB each.
    if (ecam.start_bus > ecam.end_bus || ecam.base % (uint64_t(1) << ECAM_BUS_SHIFT))
        throw std::invalid_argument("ECAM window must be 1 MiB aligned with start bus <= end bus");
    const PhysAddr ecam_start = ecam.base + (PhysAddr(ecam.start_bus) << ECAM_BUS_SHIFT);
    // The end bus is included, hence the + 1: buses 0 to 255 give 256 MiB.
    const uint64_t ecam_len = uint64_t(ecam.end_bus - ecam.start_bus + 1) << ECAM_BUS_SHIFT;
    // This wraps when the window ends below its base, but the first test below then throws before
    // the length is used.
    const uint64_t bar_len = config_.bar_window_end - config_.bar_window_base;
    if (config_.bar_window_end <= config_.bar_window_base ||
        ranges_overlap(config_.ram_base, config_.ram_size, ecam_start, ecam_len) ||
        ranges_overlap(config_.ram_base, config_.ram_size, config_.bar_window_base, bar_len) ||
        ranges_overlap(ecam_start, ecam_len, config_.bar_window_base, bar_len))
        throw std::invalid_argument("RAM, BAR window and ECAM window must not overlap");

    AcpiLayout acpi;
    acpi.ecam = ecam;
    acpi.with_mcfg = config_.acpi_with_mcfg;
    acpi.other_tables = config_.acpi_other_tables;
    rsdp_ = install_acpi_tables(ram_, acpi);
}

// Functions go first: their destructors cancel events they still have queued.
Machine::~Machine()
{
    // PciFunction's destructor reaches the scheduler through its host, so the functions must go
    // while this object is still whole.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    functions_.clear();
}

// ---- Topology ----

PciFunction& Machine::plug(uint8_t bus, uint8_t dev, uint8_t fn, std::unique_ptr<PciFunction> function,
                           std::optional<unsigned> line)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The argument checks all come before the function is stored, so a plug they reject leaves the
    // topology as it was.
    if (!function || dev > 31 || fn > 7)
        throw std::invalid_argument("bad function or device/function number");
    const uint32_t bdf = pci::make_bdf(bus, dev, fn);
    if (functions_.count(bdf))
        throw std::invalid_argument("a function is already plugged at this address");
    PciFunction* function0 = find(pci::make_bdf(bus, dev, 0));
    if (fn != 0 && !function0)
        throw std::invalid_argument("function 0 of a device must be plugged first");

    // The reference is taken before the move empties `function`; it stays valid because the map
    // owns the object through a pointer.
    PciFunction& plugged = *function;
    functions_.emplace(bdf, std::move(function));
    plugged.attach(*this, bdf);
    if (fn != 0)
        function0->mark_multi_function();
    assign_bars(plugged);
    // Comes after assign_bars, so that decoding starts with the final addresses.
    plugged.enable_decoding();
    // An explicit line does not advance next_line_. Functions given the same line share it, and
    // route_line counts them.
    if (plugged.peek_config(pci::INTERRUPT_PIN, 1) != 0)
        plugged.set_interrupt_line(line ? *line : next_line_++);
    return plugged;
}

// Hands out addresses upwards from next_bar_, which carries over from one plug to the next; gaps
// left by alignment are not used again.
void Machine::assign_bars(PciFunction& function)
{
    for (unsigned bar = 0; bar < PciFunction::BAR_COUNT; bar++) {
        const uint64_t size = function.bar_size(bar);
        if (size == 0)
            continue;
        // Rounds up to a multiple of the size, which works only for powers of two: next_bar_
        // 0xC0001000 and size 0x10000 give 0xC0010000.
        const PhysAddr at = (next_bar_ + size - 1) & ~(size - 1);
        if (at + size > config_.bar_window_end)
            throw std::runtime_error("BAR window exhausted");
        function.assign_bar(bar, at);
        next_bar_ = at + size;
    }
}

// Takes no lock itself; callers hold it already.
PciFunction* Machine::find(uint32_t bdf)
{
    auto it = functions_.find(bdf);
    return it == functions_.end() ? nullptr : it->second.get();
}

PciFunction* Machine::function(uint8_t bus, uint8_t dev, uint8_t fn)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return find(pci::make_bdf(bus, dev, fn));
}

void Machine::remove(uint8_t bus, uint8_t dev, uint8_t fn)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The entry stays in functions_, so plug still refuses this address afterwards.
    if (PciFunction* function = find(pci::make_bdf(bus, dev, fn)))
        function->remove();
}

void Machine::set_main_power(uint8_t bus, uint8_t dev, uint8_t fn, bool on)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    PciFunction* function = find(pci::make_bdf(bus, dev, fn));
    if (!function)
        return;
    if (on)
        function->power_on();
    else
        function->power_off();
}

// ---- Configuration space ----

uint32_t Machine::config_read(uint8_t bus, uint8_t dev, uint8_t fn, uint16_t offset, unsigned size)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    PciFunction* function = find(pci::make_bdf(bus, dev, fn));
    // dev and fn are checked even when find returned something, since an out-of-range number must
    // not reach another function. An access may not cross the end: offset 0xFFE with size 4 is
    // refused.
    if (!function || dev > 31 || fn > 7 || size == 0 || size > 4 || offset + size > pci::CONFIG_SPACE_SIZE)
        return uint32_t(all_ones(size > 4 ? 4 : size));
    return function->config_read(offset, size);
}

void Machine::config_write(uint8_t bus, uint8_t dev, uint8_t fn, uint16_t offset, unsigned size, uint32_t value)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    PciFunction* function = find(pci::make_bdf(bus, dev, fn));
    if (!function || dev > 31 || fn > 7 || size == 0 || size > 4 || offset + size > pci::CONFIG_SPACE_SIZE)
        return;
    function->config_write(offset, size, value);
}

// With the default base, bus 1, device 2, function 3 gives 0xE0000000 + 0x100000 + 0x10000 +
// 0x3000 = 0xE0113000. The bus is not checked against the decoded range.
PhysAddr Machine::ecam_address(uint8_t bus, uint8_t dev, uint8_t fn) const
{
    return config_.ecam.base + (PhysAddr(bus) << ECAM_BUS_SHIFT) + (PhysAddr(dev & 0x1F) << 15) +
           (PhysAddr(fn & 7) << 12);
}

// The MCFG base address is where bus 0 would be; only the buses from start to
// end are decoded. An access must stay inside one function's 4 KiB.
bool Machine::decode_ecam(PhysAddr pa, unsigned size, uint32_t* bdf, uint16_t* offset) const
{
    const EcamWindow& ecam = config_.ecam;
    const PhysAddr start = ecam.base + (PhysAddr(ecam.start_bus) << ECAM_BUS_SHIFT);
    const PhysAddr end = ecam.base + (PhysAddr(ecam.end_bus + 1) << ECAM_BUS_SHIFT);
    if (pa < start || pa >= end || size == 0 || size > 4)
        return false;
    // Counted from bus 0, not from the start bus, so the bits above the 4 KiB offset are the bdf
    // itself: 0xE0113004 gives 0x113004, hence bdf 0x113 and offset 4.
    const PhysAddr rel = pa - ecam.base;
    if ((rel & 0xFFF) + size > pci::CONFIG_SPACE_SIZE)
        return false;
    *bdf = uint32_t(rel >> 12) & 0xFFFF;
    *offset = uint16_t(rel & 0xFFF);
    return true;
}

// 0xCF8 holds enable (bit 31), bus (23:16), device (15:11), function (10:8)
// and the dword offset (7:2); bits 30:24 and 1:0 are ignored, so only the first
// 256 bytes are reachable. The data port is the dword at 0xCFC; an access must
// fit inside it.
bool Machine::decode_config_data_port(uint16_t port, unsigned size, uint32_t* bdf, uint16_t* offset) const
{
    // Two bytes at 0xCFE just fit; two bytes at 0xCFF do not.
    if (port < CONFIG_DATA_PORT || port + size > CONFIG_DATA_PORT + 4 || size == 0)
        return false;
    // With 0x80011304 latched, an access at port 0xCFE yields bdf 0x113 and offset 0x04 + 2 =
    // 0x06.
    if (!(config_address_ & CONFIG_ADDRESS_ENABLE))
        return false;
    *bdf = (config_address_ >> 8) & 0xFFFF;
    *offset = uint16_t((config_address_ & 0xFC) + (port - CONFIG_DATA_PORT));
    return true;
}

uint32_t Machine::port_read(uint16_t port, unsigned size)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Narrower reads of the address port do not see the latch; the data port decoder refuses them
    // too, so they return all ones.
    if (port == CONFIG_ADDRESS_PORT && size == 4)
        return config_address_;
    uint32_t bdf = 0;
    uint16_t offset = 0;
    if (decode_config_data_port(port, size, &bdf, &offset)) {
        if (PciFunction* function = find(bdf))
            return function->config_read(offset, size);
    }
    return uint32_t(all_ones(size > 4 ? 4 : size));
}

void Machine::port_write(uint16_t port, unsigned size, uint32_t value)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (port == CONFIG_ADDRESS_PORT && size == 4) {
        // The address stays latched until the next dword write. The lock covers one call only, so
        // callers must keep an address write and its data access together themselves.
        config_address_ = value;
        return;
    }
    uint32_t bdf = 0;
    uint16_t offset = 0;
    if (decode_config_data_port(port, size, &bdf, &offset)) {
        if (PciFunction* function = find(bdf))
            function->config_write(offset, size, value);
    }
}

// ---- Memory space ----

bool Machine::in_ram(PhysAddr pa, unsigned size) const
{
    // Compares distances instead of end addresses, so nothing overflows near the top of the
    // address space. The second test keeps the subtraction in the third from wrapping.
    return pa >= config_.ram_base && pa - config_.ram_base < config_.ram_size &&
           config_.ram_size - (pa - config_.ram_base) >= size;
}

uint64_t Machine::mmio_read(PhysAddr pa, unsigned size)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (size != 1 && size != 2 && size != 4 && size != 8)
        return all_ones(8);
    if (in_ram(pa, size)) {
        // Starts at zero because the copy fills only `size` bytes.
        uint64_t value = 0;
        std::memcpy(&value, ram_.host(pa, size), size);
        return value;
    }
    uint32_t bdf = 0;
    uint16_t offset = 0;
    // An ECAM address is settled here even when no function is there. An 8-byte access is refused
    // by decode_ecam and goes on to the BARs.
    if (decode_ecam(pa, size, &bdf, &offset)) {
        PciFunction* function = find(bdf);
        return function ? function->config_read(offset, size) : all_ones(size);
    }
    // Functions are tried in bdf order, so the lowest one wins if software has made two BARs
    // overlap.
    for (auto& entry : functions_) {
        unsigned bar = 0;
        uint64_t bar_offset = 0;
        if (entry.second->decodes(pa, size, &bar, &bar_offset))
            return entry.second->mmio_read(bar, bar_offset, size) & all_ones(size);
    }
    return all_ones(size);
}

void Machine::mmio_write(PhysAddr pa, unsigned size, uint64_t value)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (size != 1 && size != 2 && size != 4 && size != 8)
        return;
    if (in_ram(pa, size)) {
        std::memcpy(ram_.host(pa, size), &value, size);
        return;
    }
    uint32_t bdf = 0;
    uint16_t offset = 0;
    if (decode_ecam(pa, size, &bdf, &offset)) {
        if (PciFunction* function = find(bdf))
            function->config_write(offset, size, uint32_t(value));
        return;
    }
    for (auto& entry : functions_) {
        unsigned bar = 0;
        uint64_t bar_offset = 0;
        if (entry.second->decodes(pa, size, &bar, &bar_offset)) {
            // The mask keeps bits beyond the access size from reaching the device model.
            entry.second->mmio_write(bar, bar_offset, size, value & all_ones(size));
            return;
        }
    }
}

// ---- Interrupts ----

void Machine::set_interrupt_sink(InterruptSink* sink)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    sink_ = sink;
    if (!sink_)
        return;
    // Lines raised while no sink was set went unreported, so those still asserted are replayed.
    // Entries whose count has fallen back to zero stay in the map and are skipped.
    for (const auto& entry : line_users_)
        if (entry.second)
            sink_->set_line(entry.first, true);
}

bool Machine::line_asserted(unsigned line) const
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto it = line_users_.find(line);
    return it != line_users_.end() && it->second > 0;
}

// Shared lines: the line is asserted while any function on it asserts it.
void Machine::route_line(PciFunction& fn, bool asserted)
{
    unsigned& users = line_users_[fn.interrupt_line()];
    const bool before = users > 0;
    if (asserted)
        users++;
    else if (users > 0)
        users--;
    const bool after = users > 0;
    if (before != after && sink_)
        sink_->set_line(fn.interrupt_line(), after);
}

void Machine::route_message(PciFunction& fn, unsigned message)
{
    // Unlike a line, a message sent while no sink is set is lost, not replayed later.
    if (sink_)
        sink_->signal_message(fn.bdf(), message);
}

void Machine::route_pme(PciFunction& fn)
{
    if (sink_)
        sink_->signal_pme(fn.bdf());
}

} // namespace hwsim
