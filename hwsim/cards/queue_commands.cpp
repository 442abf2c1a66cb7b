// SD and eMMC command queueing: CMD44/CMD45 announce a task, CMD13 with the task-status
// bit reports which announced tasks are ready, CMD46/CMD47 execute a ready task (its data
// follows at once), CMD43 (eMMC: CMD48) aborts the queue or one task. An eMMC card has
// no sequential mode.
#include "sd_card.h"

namespace hwsim::cards {

namespace {

// CMD44 argument.
constexpr uint32_t kTaskRead = 1u << 30;
constexpr unsigned kTaskIdShift = 16;
constexpr uint32_t kTaskIdMask = 0x1F;
constexpr uint32_t kTaskBlocksMask = 0xFFFF;
constexpr unsigned kTaskExtShift = 24;
constexpr uint32_t kTaskExtMask = 0x3F;
// CMD43 operations.
constexpr uint32_t kAbortQueue = 1;
constexpr uint32_t kAbortTask = 2;

unsigned task_id(uint32_t arg) { return (arg >> kTaskIdShift) & kTaskIdMask; }

} // namespace

// Plain reads and writes wait until the queue is empty: they would overtake its tasks.
bool SdCard::blocked_by_queue(uint8_t index, bool app) const
{
    const bool plain_data = index == 17 || index == 18 || index == 24 || index == 25;
    return !app && plain_data && queued_tasks() != 0;
}

// An SD card's depth is in its SD status, an eMMC card's in EXT_CSD (CMDQ_DEPTH + 1
// tasks when CMDQ_SUPPORT is set).
unsigned SdCard::queue_depth() const
{
    if (!profile_.is_sd())
        return (ext_csd_[ext_csd::kCmdqSupport] & 1) ? (ext_csd_[ext_csd::kCmdqDepth] & 0x1F) + 1u : 0;
    if (!has_extension_registers())
        return 0;
    const unsigned depth = profile_.sd_status[22] >> 3;
    return depth ? depth + 1 : 0;
}

uint32_t SdCard::queued_tasks() const
{
    uint32_t bits = 0;
    for (unsigned i = 0; i < kMaxTasks; ++i)
        if (tasks_[i].queued)
            bits |= 1u << i;
    return bits;
}

uint32_t SdCard::task_status() const
{
    uint32_t bits = 0;
    for (unsigned i = 0; i < kMaxTasks; ++i)
        if (tasks_[i].queued && now() >= tasks_[i].ready_at)
            bits |= 1u << i;
    return bits;
}

void SdCard::clear_queue()
{
    tasks_ = {};
    last_ready_at_ = 0;
    read_engine_free_ = 0;
    task_order_ = 0;
}

// Reads wait for the media (read_latency), writes only for a receive buffer; each task
// adds up to task_latency_spread by its address, so tasks become ready out of order.
Nanoseconds SdCard::task_latency(const Task& t) const
{
    const uint32_t spread_step = uint32_t(t.address * 2654435761u) >> 30; // 0..3
    const Nanoseconds spread = profile_.task_latency_spread * spread_step / 3;
    return (t.read ? profile_.read_latency : 0) + spread;
}

void SdCard::q_task_info_a(uint32_t arg, Reply& r)
{
    const unsigned id = task_id(arg);
    const uint32_t blocks = arg & kTaskBlocksMask;
    if (!queue_on() || id >= queue_depth() || tasks_[id].queued || blocks == 0) {
        reject(r);
        return;
    }
    Task& t = tasks_[id];
    t = {};
    t.announced = true;
    t.read = arg & kTaskRead;
    t.blocks = blocks;
    t.address_ext = (arg >> kTaskExtShift) & kTaskExtMask;
    for (unsigned i = 0; i < kMaxTasks; ++i)
        if (i != id && tasks_[i].announced)
            tasks_[i].announced = false; // only the last CMD44 waits for its CMD45
}

void SdCard::q_task_info_b(uint32_t arg, Reply& r)
{
    Task* t = nullptr;
    for (Task& each : tasks_)
        if (each.announced)
            t = &each;
    if (!queue_on() || t == nullptr) {
        reject(r);
        return;
    }
    t->announced = false;
    t->queued = true;
    t->address = arg;
    t->ready_at = now() + task_latency(*t);
    if (t->read) {
        // The card fetches queued reads one after another, each in its read latency.
        read_engine_free_ = std::max(read_engine_free_, now()) + profile_.read_latency;
        t->ready_at = std::max(t->ready_at, read_engine_free_);
    }
    t->order = ++task_order_;
    // Sequential mode: the card works through the tasks in the order they came.
    if (sequential_queue()) {
        t->ready_at = std::max(t->ready_at, last_ready_at_);
        last_ready_at_ = t->ready_at;
    }
}

bool SdCard::sequential_queue() const { return profile_.is_sd() && (functions_regs_[2][0x106] & 0x02); }

bool SdCard::oldest_task(unsigned id) const
{
    for (const Task& each : tasks_)
        if (each.queued && each.order < tasks_[id].order)
            return false;
    return true;
}

// A task runs once it is ready; in sequential mode the host need not ask: the oldest task
// is taken at once and its data waits until the card has it ready.
void SdCard::execute_task(bool write, uint32_t arg, Reply& r)
{
    const unsigned id = task_id(arg);
    Task& t = tasks_[id];
    const bool ready = now() >= t.ready_at || (sequential_queue() && oldest_task(id));
    if (!queue_on() || !t.queued || !ready || t.read == write) {
        reject(r);
        return;
    }
    const Task task = t;
    t = {};
    address_ext_ = task.address_ext;
    // The queue is not empty while this task's data moves: open_media must not refuse it.
    open_media(write, task.address, task.blocks, r);
    if (xfer_.dir == Transfer::Dir::None)
        return;
    xfer_.prefetched = !write;
    xfer_.task_wait = task.ready_at > now() ? task.ready_at - now() : 0;
}

void SdCard::q_rd_task(uint32_t arg, Reply& r) { execute_task(false, arg, r); }

void SdCard::q_wr_task(uint32_t arg, Reply& r) { execute_task(true, arg, r); }

void SdCard::q_management(uint32_t arg, Reply& r)
{
    if (!queue_on()) {
        reject(r);
        return;
    }
    switch (arg & 0xF) {
    case kAbortQueue:
        clear_queue();
        break;
    case kAbortTask:
        tasks_[task_id(arg)] = {};
        break;
    default:
        r.errors |= status::kError;
        break;
    }
}

} // namespace hwsim::cards
