// One storm scenario of Tavrel, drawn from its seed: the chip and card kind, the
// read/write cache and command queueing on or off, the callers and what each phase's
// event is. The same seed gives the same scenario on every host.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <hwsim/kc/profile.h>
#include <support/storm_run.h>

namespace tavrel_storm {

using hwsim::kc::ChipId;

// A chip with a card kind it takes; `cache` and `queue`: whether the pair has a read/write
// cache (UHS-II chips with a UHS-II card) or command queueing (an A2 card) to turn on;
// `ms`: the card is a Memory Stick (a profile of the Memory Stick model).
struct Kind {
    ChipId chip;
    const char* chip_name;
    const char* card;
    bool cache;
    bool queue;
    bool ms = false;
};

inline const std::vector<Kind>& kinds()
{
    static const std::vector<Kind> table = {
        {ChipId::kc31, "kc31", "sdhc", false, false},          {ChipId::kc31a, "kc31a", "sdxc", false, false},
        {ChipId::kc32, "kc32", "a2-sdr104", false, true},      {ChipId::kc32, "kc32", "emmc51", false, false},
        {ChipId::kc53, "kc53", "uhs-sdr104", false, false},     {ChipId::kc41, "kc41", "uhs2-b", true, false},
        {ChipId::kc42, "kc42", "uhs2-b", true, false},          {ChipId::kc51, "kc51", "uhs2-b", true, false},
        {ChipId::kc41a, "kc41a", "uhs-ddr50", false, false},    {ChipId::kc61b, "kc61b", "sdhc", false, false},
        {ChipId::kc31, "kc31", "ms-pro", false, false, true},   {ChipId::kc41, "kc41", "ms-pro-hg", false, false, true},
        {ChipId::kc31a, "kc31a", "ms-xc", false, false, true},
    };
    return table;
}

// What happens while a phase's callers are busy (or, for the idle ones, after they are
// done): the system sleeps and wakes; the card goes out and back in (the same card), while
// the reader serves, while the system sleeps, or once the idle reader is in runtime D3;
// the reader idles into runtime D3 (and the next phase's requests wake it).
enum class Event { none, sleep, card_out_in, idle, sleep_card_out, idle_card_out };
constexpr unsigned kEvents = 6;
constexpr const char* event_names[kEvents] = {"none",           "S3",           "card out and in", "idle to D3",
                                              "card out in S3", "card out in D3"};
inline bool takes_card_out(Event e)
{
    return e == Event::card_out_in || e == Event::sleep_card_out || e == Event::idle_card_out;
}

struct Scenario {
    uint64_t seed = 0;
    Kind kind{};
    bool cache = false;
    bool queue = false;
    storm::Load load; // the callers and each phase's event

    explicit Scenario(uint64_t s) : seed(s)
    {
        storm::Random r(s);
        kind = kinds()[r.below(kinds().size())];
        cache = kind.cache && r.chance(50);
        queue = kind.queue && r.chance(70);
        load.draw(r, kEvents);
    }

    // The reader's parameters: runtime D3 after 2 s idle always; the cache and queueing as drawn.
    std::string parameters() const
    {
        std::string p = "\"RTD3Enable\"=dword:00000001\n\"IdleInterval\"=dword:00000002\n";
        if (kind.cache)
            p += cache ? "\"SD40CacheWriteEnable\"=dword:00000001\n\"SD40CacheReadEnable\"=dword:00000001\n"
                         "\"TDMASize\"=dword:00000002\n\"MaxTransferLength\"=dword:00010000\n"
                       : "\"SD40CacheWriteEnable\"=dword:00000000\n\"SD40CacheReadEnable\"=dword:00000000\n";
        if (queue)
            p += "\"SdCmdQueueRandEnable\"=dword:00000001\n\"SdCmdQueueSeqEnable\"=dword:00000001\n"
                 "\"SdCmdQueueCacheEnable\"=dword:00000001\n";
        return p;
    }

    std::string describe() const
    {
        std::ostringstream o;
        o << kind.chip_name << " with " << kind.card << ", cache " << (cache ? "on" : "off") << ", queueing "
          << (queue ? "on" : "off") << ", " << load.describe(event_names);
        return o.str();
    }
};

} // namespace tavrel_storm
