// Processor I/O ports: the port number is the pointer value the driver passes
// (from the resource list's Port.Start), reaching the machine's port space.
#include "core.h"
#include "hal_machine.h"

namespace {

using namespace ntsim;

// The port number of a port "address"; false (a verifier failure) when it is not a 16-bit port.
bool port_number(const char* call, const void* port, unsigned size, uint16_t* number)
{
    stop_point();
    const Call c = enter(call);
    const uintptr_t p = reinterpret_cast<uintptr_t>(port);
    if (p > 0xFFFF || 0x10000 - p < size) {
        c.fail("port address " + hex(const_cast<void*>(port)) + " is not an I/O port");
        return false;
    }
    *number = static_cast<uint16_t>(p);
    return true;
}

uint32_t read_port(const char* call, const void* port, unsigned size)
{
    uint16_t number;
    if (!port_number(call, port, size, &number))
        return ~uint32_t(0);
    return hal::platform().port_read(number, size);
}

void write_port(const char* call, const void* port, unsigned size, uint32_t value)
{
    uint16_t number;
    if (port_number(call, port, size, &number))
        hal::platform().port_write(number, size, value);
}

} // namespace

extern "C" {

UCHAR NTAPI READ_PORT_UCHAR(PUCHAR Port) { return static_cast<UCHAR>(read_port("READ_PORT_UCHAR", Port, 1)); }
USHORT NTAPI READ_PORT_USHORT(PUSHORT Port) { return static_cast<USHORT>(read_port("READ_PORT_USHORT", Port, 2)); }
ULONG NTAPI READ_PORT_ULONG(PULONG Port) { return read_port("READ_PORT_ULONG", Port, 4); }
VOID NTAPI WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value) { write_port("WRITE_PORT_UCHAR", Port, 1, Value); }
VOID NTAPI WRITE_PORT_USHORT(PUSHORT Port, USHORT Value) { write_port("WRITE_PORT_USHORT", Port, 2, Value); }
VOID NTAPI WRITE_PORT_ULONG(PULONG Port, ULONG Value) { write_port("WRITE_PORT_ULONG", Port, 4, Value); }

} // extern "C"
