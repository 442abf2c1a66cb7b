#include "programming.h"

#include <algorithm>

namespace hwsim::cards {

// A page costs page_program; the first one, and one that continues the data before it into
// another unit, au_program more (the unit's allocation); one that does not continue the
// data before it, random_program more.
void ProgramQueue::program_open_page(Nanoseconds at)
{
    const uint64_t au = open_page_ * timing_.page_size / timing_.au_size;
    Nanoseconds extra = 0;
    if (!any_au_)
        extra = timing_.au_program;
    else if (open_from_ != last_end_)
        extra = timing_.random_program;
    else if (au != last_au_)
        extra = timing_.au_program;
    engine_free_ = std::max(at, engine_free_) + timing_.page_program + extra;
    queued_.push_back(engine_free_);
    any_au_ = true;
    last_au_ = au;
    last_end_ = next_offset_;
    page_open_ = false;
}

Nanoseconds ProgramQueue::block_received(uint64_t offset, size_t len, Nanoseconds at)
{
    const uint64_t page = offset / timing_.page_size;
    if (page_open_ && (page != open_page_ || offset != next_offset_))
        program_open_page(at); // the write went elsewhere: the open page is programmed as it is
    if (!page_open_)
        open_from_ = offset;
    page_open_ = true;
    open_page_ = page;
    next_offset_ = offset + len;
    if (next_offset_ % timing_.page_size == 0)
        program_open_page(at);
    return room(at);
}

Nanoseconds ProgramQueue::room(Nanoseconds at)
{
    while (!queued_.empty() && queued_.front() <= at)
        queued_.pop_front();
    // Every queued page but the one being programmed holds a receive buffer; the next
    // block needs one free.
    if (queued_.size() <= timing_.buffer_pages)
        return at;
    return queued_[queued_.size() - timing_.buffer_pages - 1];
}

Nanoseconds ProgramQueue::drain(Nanoseconds at)
{
    if (page_open_)
        program_open_page(at);
    return std::max(at, engine_free_);
}

Nanoseconds ProgramQueue::close(Nanoseconds at)
{
    if (page_open_)
        program_open_page(at);
    return room(at);
}

void ProgramQueue::reset()
{
    engine_free_ = 0;
    queued_.clear();
    page_open_ = false;
    any_au_ = false;
}

Nanoseconds streamed_write_time(const WriteTiming& t, uint64_t offset, uint64_t bytes, Nanoseconds block_time)
{
    ProgramQueue q(t);
    Nanoseconds at = 0;
    for (uint64_t done = 0; done < bytes; done += 512)
        at = q.block_received(offset + done, 512, at + block_time);
    return at;
}

} // namespace hwsim::cards
