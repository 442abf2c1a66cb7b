// One storm scenario of Orlune, drawn from its seed: the pq chip and card kind, how the
// reader reports its disk (one for every slot at once, or one for the card in the slot),
// runtime D3's wake (the old polling or wait-wake) and the power framework, the callers
// and what each phase's event is. The same seed gives the same scenario on every host.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <hwsim/pq/profile.h>
#include <support/storm_run.h>
#include <support/storm_side_events.h>

namespace orlune_storm {

// A chip with a card kind it takes; `ms`: the card is a Memory Stick (a profile of the
// Memory Stick model). Runtime D3 is the pq50's.
struct Kind {
    hwsim::pq::Variant chip;
    const char* chip_name;
    const char* card;
    bool ms = false;
    bool rtd3() const { return chip.chip_code == hwsim::pq::kPq50C8.chip_code; }
};

inline const std::vector<Kind>& kinds()
{
    static const std::vector<Kind> table = {
        {hwsim::pq::kPq10, "pq10", "sdhc"},           {hwsim::pq::kPq20, "pq20", "sdxc"},
        {hwsim::pq::kPq50C8, "pq50-c8", "sdhc"},      {hwsim::pq::kPq50C8, "pq50-c8", "uhs-sdr104"},
        {hwsim::pq::kPq50Mp, "pq50-mp", "sdxc"},      {hwsim::pq::kPq10, "pq10", "ms-pro", true},
        {hwsim::pq::kPq20, "pq20", "ms-pro-hg", true}, {hwsim::pq::kPq50C8, "pq50-c8", "ms-xc", true},
    };
    return table;
}

// What happens in a phase: the system sleeps (S3) or hibernates (S4, at times for a
// shut-down with fast start-up) and wakes; the card
// goes out and back in (the same card) while the reader serves, while the system sleeps,
// or once the idle reader is in runtime D3 (the change wakes it); another card of the
// kind takes its place (while the reader serves, sleeps or is in runtime D3); the reader
// idles (into runtime D3 on the pq50; the next phase's requests wake it).
enum class Event { none, sleep, hibernate, card_out_in, idle, sleep_card_out, idle_card_out, exchange };
constexpr unsigned kEvents = 8;
constexpr const char* event_names[kEvents] = {"none",           "S3",          "S4",             "card out and in",
                                              "idle",           "card out in S3", "card out in D3", "another card"};
inline bool takes_card_out(Event e)
{
    return e == Event::card_out_in || e == Event::sleep_card_out || e == Event::idle_card_out || e == Event::exchange;
}

struct Scenario {
    uint64_t seed = 0;
    Kind kind{};
    bool disk_per_card = true; // the driver's default: a disk while a card is in
    bool wait_wake = false;    // runtime D3 wakes by PME rather than by polling
    bool power_framework = true;
    storm::Load load; // the callers and each phase's event
    storm::SideDraw side; // each phase's side event, and how the reader ends
    storm::BusyRemoval busy; // a seed without that ending may end with a busy removal

    explicit Scenario(uint64_t s) : seed(s), side(s, draw(s)), busy(s, side.ending)
    {
    }
    // The draws of the seed's first stream; the number of phases.
    size_t draw(uint64_t s)
    {
        storm::Random r(s);
        kind = kinds()[r.below(kinds().size())];
        disk_per_card = r.chance(50);
        wait_wake = kind.rtd3() && r.chance(50);
        power_framework = r.chance(70);
        load.draw(r, kEvents);
        return load.phases.size();
    }

    std::string describe() const
    {
        std::ostringstream o;
        o << kind.chip_name << " with " << kind.card << ", " << (disk_per_card ? "a disk per card" : "a disk per slot")
          << (kind.rtd3() ? wait_wake ? ", D3 wakes by PME" : ", D3 wakes by polling" : "")
          << (power_framework ? "" : ", no power framework") << ", " << load.describe(event_names);
        std::string sides;
        for (size_t i = 0; i < side.sides.size(); i++)
            if (side.sides[i] != storm::Side::none)
                sides += " phase " + std::to_string(i) + storm::SideDraw::name(side.sides[i]);
        if (!sides.empty())
            o << ", beside:" << sides;
        o << side.describe_ending() << busy.describe();
        return o.str();
    }
};

} // namespace orlune_storm
