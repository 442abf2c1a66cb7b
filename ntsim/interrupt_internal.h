// Interrupt objects and the simulated interrupt controller, shared by the
// controller (delivery) and the connection routines.
#pragma once

#include <vector>

#include "hal_machine.h"

// A connected interrupt: one per line connection, one per message of a message connection.
struct _KINTERRUPT {
    PKSERVICE_ROUTINE service = nullptr;
    PKMESSAGE_SERVICE_ROUTINE message_service = nullptr;
    PVOID context = nullptr;
    KSPIN_LOCK own_lock = 0;
    PKSPIN_LOCK lock = nullptr;   // the caller's or own_lock
    KIRQL irql = 0;
    KIRQL synchronize_irql = 0;
    bool shared = false;
    bool is_message = false;
    unsigned line = 0;
    uint32_t bdf = 0;
    ULONG message_id = 0;
    PDRIVER_OBJECT owner = nullptr;
    PIO_INTERRUPT_MESSAGE_INFO table = nullptr;  // the message table this object belongs to
};

namespace ntsim::hal {

// Adds the connection of a line interrupt; false when the line is taken and either
// side does not share it.
bool controller_connect_line(PKINTERRUPT interrupt);
// Adds the message objects of one function (indexed by message number).
void controller_connect_messages(uint32_t bdf, const std::vector<PKINTERRUPT>& messages);
// Removes an interrupt object (line or message); false when it is not connected.
bool controller_disconnect(PKINTERRUPT interrupt);

// Frees the objects of a message table (and the table).
void free_message_table(PIO_INTERRUPT_MESSAGE_INFO table);

// Interrupts still connected whose service routine belongs to `driver`.
std::vector<PKINTERRUPT> controller_connected_by(PDRIVER_OBJECT driver);

} // namespace ntsim::hal
