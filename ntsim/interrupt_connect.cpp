// Connecting service routines to interrupts: IoConnectInterrupt(Ex),
// IoDisconnectInterrupt(Ex), KeSynchronizeExecution and the interrupt spin lock.
//
// Line and message interrupts come from what PnP assigned the PDO's function
// (hal::assign_interrupts). Rules where Windows leaves a choice open:
// - a line already connected by a routine that does not share it, or a new
//   non-shared connection to a connected line, fails with STATUS_INVALID_PARAMETER;
// - CONNECT_LINE_BASED on a function without a line, and CONNECT_MESSAGE_BASED
//   without messages and without a fall-back routine, fail with STATUS_NOT_FOUND;
// - CONNECT_MESSAGE_BASED without messages but with FallBackServiceRoutine
//   connects that routine to the line and sets Version to CONNECT_LINE_BASED.
#include <new>

#include "core.h"
#include "interrupt_internal.h"

namespace ntsim::hal {

// Frees the message objects and then their table. The objects must already be disconnected, and
// they go together because they may share a lock stored inside the first one.
void free_message_table(PIO_INTERRUPT_MESSAGE_INFO table)
{
    for (ULONG i = 0; i < table->MessageCount; i++)
        delete table->MessageInfo[i].InterruptObject;
    ::operator delete(table);
}

} // namespace ntsim::hal

using namespace ntsim;
using namespace ntsim::hal;

namespace {

// Fills in what line and message interrupts have in common. The caller adds the routine and the
// line or message identity before connecting the object.
PKINTERRUPT new_interrupt(PVOID context, PKSPIN_LOCK lock, KIRQL irql, KIRQL synchronize_irql)
{
    auto* k = new _KINTERRUPT;
    k->context = context;
    // Without a caller's lock the object uses the one inside itself, so that lock lives only as
    // long as the object.
    k->lock = lock ? lock : &k->own_lock;
    k->irql = irql;
    // The synchronize IRQL is never below the interrupt's own: with irql 5, a request for 3
    // becomes 5 and a request for 7 stays 7.
    k->synchronize_irql = synchronize_irql > irql ? synchronize_irql : irql;
    k->owner = caller_driver();
    return k;
}

// Builds the object and offers it to the controller, which may refuse the line. *out is written
// only on success; on refusal the object is deleted and the caller's pointer keeps its old value.
NTSTATUS connect_line(PKINTERRUPT* out, PKSERVICE_ROUTINE routine, PVOID context, PKSPIN_LOCK lock, unsigned line,
                      KIRQL synchronize_irql, bool shared)
{
    PKINTERRUPT k = new_interrupt(context, lock, kLineIrql, synchronize_irql);
    k->service = routine;
    k->line = line;
    k->shared = shared;
    if (!controller_connect_line(k)) {
        delete k;
        return STATUS_INVALID_PARAMETER;
    }
    *out = k;
    return STATUS_SUCCESS;
}

// Connects all messages granted to the function as one unit: one table, one interrupt object per
// message and one lock. The caller has checked that there is at least one message.
NTSTATUS connect_messages(IO_CONNECT_INTERRUPT_MESSAGE_BASED_PARAMETERS& p, const InterruptAssignment& hw)
{
    // The table ends in a variable-length array, so the size is the part before MessageInfo plus
    // one entry per message.
    const size_t size = offsetof(IO_INTERRUPT_MESSAGE_INFO, MessageInfo) +
                        hw.messages * sizeof(IO_INTERRUPT_MESSAGE_INFO_ENTRY);
    // Raw storage, not zeroed, which is why each entry is filled in field by field below. It must
    // be released with ::operator delete, as free_message_table does.
    auto* table = static_cast<PIO_INTERRUPT_MESSAGE_INFO>(::operator new(size));
    // The higher of the request and the message IRQL. Every object gets it as synchronize IRQL,
    // while each entry's Irql stays at kMessageIrql.
    table->UnifiedIrql = p.SynchronizeIrql > kMessageIrql ? p.SynchronizeIrql : kMessageIrql;
    table->MessageCount = hw.messages;
    std::vector<PKINTERRUPT> objects;
    // One spin lock for all messages of the function: the caller's, or the first object's.
    PKSPIN_LOCK lock = p.SpinLock;
    for (ULONG i = 0; i < hw.messages; i++) {
        PKINTERRUPT k = new_interrupt(p.ServiceContext, lock, kMessageIrql, table->UnifiedIrql);
        // On the first pass a null lock makes object 0 use its own; carrying it forward gives
        // objects 1 and up the same lock, so the routines of different messages exclude each
        // other.
        lock = k->lock;
        k->message_service = p.MessageServiceRoutine;
        k->is_message = true;
        k->bdf = hw.bdf;
        k->message_id = i;
        k->table = table;
        IO_INTERRUPT_MESSAGE_INFO_ENTRY& e = table->MessageInfo[i];
        e.MessageAddress.QuadPart = 0xFEE00000;
        e.TargetProcessorSet = 1;
        e.InterruptObject = k;
        // Message data and vector both count up from the base, so message 2 gets 0x82.
        e.MessageData = kMessageVectorBase + i;
        e.Vector = kMessageVectorBase + i;
        e.Irql = kMessageIrql;
        e.Mode = Latched;
        e.Polarity = InterruptRisingEdge;
        objects.push_back(k);
    }
    // The objects are handed over together, after every table entry is complete.
    controller_connect_messages(hw.bdf, objects);
    *p.ConnectionContext.InterruptMessageTable = table;
    return STATUS_SUCCESS;
}

bool line_of_vector(ULONG vector, unsigned* line)
{
    if (vector < kLineVectorBase || vector >= kMessageVectorBase)
        return false;
    *line = vector - kLineVectorBase;
    return true;
}

} // namespace

extern "C" {

// The older interface, where the vector alone selects the line. Sharing and the synchronize IRQL
// are honoured, but the line always connects at kLineIrql, whatever Irql says.
NTSTATUS NTAPI IoConnectInterrupt(PKINTERRUPT* InterruptObject, PKSERVICE_ROUTINE ServiceRoutine, PVOID ServiceContext,
                                  PKSPIN_LOCK SpinLock, ULONG Vector, KIRQL Irql, KIRQL SynchronizeIrql,
                                  KINTERRUPT_MODE InterruptMode, BOOLEAN ShareVector, KAFFINITY ProcessorEnableMask,
                                  BOOLEAN FloatingSave)
{
    UNREFERENCED_PARAMETER(Irql);
    UNREFERENCED_PARAMETER(InterruptMode);
    UNREFERENCED_PARAMETER(ProcessorEnableMask);
    UNREFERENCED_PARAMETER(FloatingSave);
    Call c = enter("IoConnectInterrupt");
    // Connecting at raised IRQL is reported and refused, whereas the disconnect routines report it
    // and carry on.
    if (c.irql() != PASSIVE_LEVEL) {
        c.fail("called at IRQL " + std::to_string(c.irql()) + ", not PASSIVE_LEVEL");
        return STATUS_INVALID_DEVICE_STATE;
    }
    unsigned line;
    if (!InterruptObject || !ServiceRoutine || !line_of_vector(Vector, &line))
        return STATUS_INVALID_PARAMETER;
    return connect_line(InterruptObject, ServiceRoutine, ServiceContext, SpinLock, line, SynchronizeIrql,
                        ShareVector != FALSE);
}

NTSTATUS NTAPI IoConnectInterruptEx(PIO_CONNECT_INTERRUPT_PARAMETERS Parameters)
{
    Call c = enter("IoConnectInterruptEx");
    if (c.irql() != PASSIVE_LEVEL) {
        c.fail("called at IRQL " + std::to_string(c.irql()) + ", not PASSIVE_LEVEL");
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (!Parameters)
        return STATUS_INVALID_PARAMETER;
    // Version selects which member of the parameters is valid, so no other member may be read
    // before this switch.
    switch (Parameters->Version) {
    case CONNECT_FULLY_SPECIFIED: {
        auto& p = Parameters->FullySpecified;
        unsigned line;
        if (!p.InterruptObject || !p.ServiceRoutine || !line_of_vector(p.Vector, &line))
            return STATUS_INVALID_PARAMETER;
        // The device object is not consulted here; a caller with a valid vector needs no recorded
        // assignment.
        return connect_line(p.InterruptObject, p.ServiceRoutine, p.ServiceContext, p.SpinLock, line,
                            p.SynchronizeIrql, p.ShareVector != FALSE);
    }
    case CONNECT_LINE_BASED: {
        auto& p = Parameters->LineBased;
        InterruptAssignment hw;
        if (!p.InterruptObject || !p.ServiceRoutine)
            return STATUS_INVALID_PARAMETER;
        if (!assigned_interrupts(p.PhysicalDeviceObject, &hw) || !hw.has_line)
            return STATUS_NOT_FOUND;
        // The caller states no sharing preference in this form, so the connection is made as
        // shared.
        return connect_line(p.InterruptObject, p.ServiceRoutine, p.ServiceContext, p.SpinLock, hw.line,
                            p.SynchronizeIrql, true);
    }
    case CONNECT_MESSAGE_BASED: {
        auto& p = Parameters->MessageBased;
        InterruptAssignment hw;
        // Testing Generic covers both uses of this output: the message table pointer and, after
        // falling back, the interrupt object pointer.
        if (!p.ConnectionContext.Generic || !p.MessageServiceRoutine)
            return STATUS_INVALID_PARAMETER;
        const bool known = assigned_interrupts(p.PhysicalDeviceObject, &hw);
        // Messages win over a line when the function has both, and Version then stays
        // CONNECT_MESSAGE_BASED.
        if (known && hw.messages > 0)
            return connect_messages(p, hw);
        if (!known || !hw.has_line || !p.FallBackServiceRoutine)
            return STATUS_NOT_FOUND;
        const NTSTATUS status = connect_line(p.ConnectionContext.InterruptObject, p.FallBackServiceRoutine,
                                             p.ServiceContext, p.SpinLock, hw.line, p.SynchronizeIrql, true);
        // The new Version tells the caller that it holds an interrupt object and not a table. It
        // must be passed on to IoDisconnectInterruptEx, which uses it to choose how to read the
        // context.
        if (NT_SUCCESS(status))
            Parameters->Version = CONNECT_LINE_BASED;
        return status;
    }
    default:
        return STATUS_NOT_SUPPORTED;
    }
}

VOID NTAPI IoDisconnectInterrupt(PKINTERRUPT InterruptObject)
{
    Call c = enter("IoDisconnectInterrupt");
    if (c.irql() != PASSIVE_LEVEL)
        c.fail("called at IRQL " + std::to_string(c.irql()) + ", not PASSIVE_LEVEL");
    // Message objects are turned away before the controller is asked, because they belong to their
    // table and are freed with it. After a failure nothing is deleted.
    if (!InterruptObject || InterruptObject->is_message || !controller_disconnect(InterruptObject)) {
        c.fail("interrupt object " + hex(InterruptObject) + " is not a connected line interrupt");
        return;
    }
    // Deleted only once the controller has let go of it.
    delete InterruptObject;
}

VOID NTAPI IoDisconnectInterruptEx(PIO_DISCONNECT_INTERRUPT_PARAMETERS Parameters)
{
    Call c = enter("IoDisconnectInterruptEx");
    if (c.irql() != PASSIVE_LEVEL)
        c.fail("called at IRQL " + std::to_string(c.irql()) + ", not PASSIVE_LEVEL");
    if (!Parameters)
        return;
    if (Parameters->Version == CONNECT_MESSAGE_BASED) {
        PIO_INTERRUPT_MESSAGE_INFO table = Parameters->ConnectionContext.InterruptMessageTable;
        // The first object stands for the whole set: one disconnect call on it precedes the
        // release of every object in the table.
        if (!table || table->MessageCount == 0 || !controller_disconnect(table->MessageInfo[0].InterruptObject)) {
            c.fail("message table " + hex(table) + " is not connected");
            return;
        }
        free_message_table(table);
        return;
    }
    // Any Version other than CONNECT_MESSAGE_BASED is handled as a single line interrupt.
    PKINTERRUPT k = Parameters->ConnectionContext.InterruptObject;
    if (!k || k->is_message || !controller_disconnect(k)) {
        c.fail("interrupt object " + hex(k) + " is not a connected line interrupt");
        return;
    }
    delete k;
}

// Runs the routine at the interrupt's synchronize IRQL with its spin lock held, which keeps it
// apart from other code that takes the same lock, and returns the routine's result.
BOOLEAN NTAPI KeSynchronizeExecution(PKINTERRUPT Interrupt, PKSYNCHRONIZE_ROUTINE SynchronizeRoutine,
                                     PVOID SynchronizeContext)
{
    Call c = enter("KeSynchronizeExecution");
    // Being exactly at the synchronize IRQL is allowed; above it, the raise below would really be
    // a lowering.
    if (c.irql() > Interrupt->synchronize_irql)
        c.fail("called above the interrupt's synchronize IRQL");
    KIRQL old;
    KeRaiseIrql(Interrupt->synchronize_irql, &old);
    // This form of acquire does not change the IRQL, so the raise has to come first. The lock is
    // released before lowering, so that an interrupt on this processor cannot spin on a lock its
    // own processor holds.
    KeAcquireSpinLockAtDpcLevel(Interrupt->lock);
    const BOOLEAN result = SynchronizeRoutine(SynchronizeContext);
    KeReleaseSpinLockFromDpcLevel(Interrupt->lock);
    KeLowerIrql(old);
    return result;
}

// Takes the lock in the same order as KeSynchronizeExecution, but leaves it held. The returned
// IRQL must be given back to KeReleaseInterruptSpinLock.
KIRQL NTAPI KeAcquireInterruptSpinLock(PKINTERRUPT Interrupt)
{
    KIRQL old;
    KeRaiseIrql(Interrupt->synchronize_irql, &old);
    KeAcquireSpinLockAtDpcLevel(Interrupt->lock);
    return old;
}

VOID NTAPI KeReleaseInterruptSpinLock(PKINTERRUPT Interrupt, KIRQL OldIrql)
{
    // Release comes before lowering, the reverse of the acquire.
    KeReleaseSpinLockFromDpcLevel(Interrupt->lock);
    KeLowerIrql(OldIrql);
}

} // extern "C"
