// One storm scenario of Tavrel, drawn from its seed: the chip and card kind, the
// read/write cache and command queueing on or off, the callers and what each phase's
// event is. The same seed gives the same scenario on every host.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <hwsim/kc/profile.h>
#include <support/storm_run.h>
#include <support/storm_side_events.h>

namespace tavrel_storm {

using hwsim::kc::ChipId;

// A chip with a card kind it takes; `cache` and `queue`: whether the pair has a read/write
// cache (UHS-II chips with a UHS-II card) or command queueing (an A2 card) to turn on;
// `ms`: the card is a Memory Stick (a profile of the Memory Stick model); `nand`: the card
// keeps its data in raw NAND behind the driver's own mapping (unwritten sectors read 0xFF).
enum class Nand { none, xd, ms_legacy };
struct Kind {
    ChipId chip;
    const char* chip_name;
    const char* card;
    bool cache;
    bool queue;
    bool ms = false;
    Nand nand = Nand::none;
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

// The raw NAND kinds: xD in the test chip's slot (kc41 with the slot on), legacy Memory
// Sticks. A seed takes one (instead of the kind above, once everything else is drawn) from
// a stream of its own, whose constant leaves every fixed seed drawn before these kinds came
// as it was.
inline const std::vector<Kind>& nand_kinds()
{
    static const std::vector<Kind> table = {
        {ChipId::kc41, "kc41", "xd", false, false, false, Nand::xd},
        {ChipId::kc31, "kc31", "ms-legacy", false, false, false, Nand::ms_legacy},
        {ChipId::kc31a, "kc31a", "ms-legacy-small", false, false, false, Nand::ms_legacy},
    };
    return table;
}
constexpr unsigned kNandPercent = 15; // seeds whose card is a raw NAND kind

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

// What else happens in a phase (drawn from a stream of its own): while the callers are busy,
// the system hibernates (S4), or takes a fast start-up's hybrid shutdown and boots again,
// or one of the storms' shared side events befalls the reader (a refused sleep, a failed
// D3 request, a queried and cancelled stop or removal). Once the callers are done, a
// different card of the same kind goes into the slot (also while the system sleeps).
enum class Extra { none, hibernate, fast_startup, sleep_refused, d3_fails, query_stop, query_remove, exchange, exchange_in_sleep };
constexpr unsigned kExtras = 9;
inline const char* extra_name(Extra e)
{
    static const char* const names[kExtras] = {"",
                                               "S4",
                                               "fast start-up",
                                               "sleep refused",
                                               "D3 request fails",
                                               "stop queried and cancelled",
                                               "removal queried and cancelled",
                                               "another card",
                                               "another card in S3"};
    return names[int(e)];
}
inline bool exchanges(Extra e) { return e == Extra::exchange || e == Extra::exchange_in_sleep; }
// The shared side event an extra is, or none.
inline storm::Side side_of(Extra e)
{
    switch (e) {
    case Extra::sleep_refused: return storm::Side::sleep_refused;
    case Extra::d3_fails: return storm::Side::d3_fails;
    case Extra::query_stop: return storm::Side::query_stop;
    case Extra::query_remove: return storm::Side::query_remove;
    default: return storm::Side::none;
    }
}

struct Scenario {
    uint64_t seed = 0;
    Kind kind{};
    bool cache = false;
    bool queue = false;
    storm::Load load; // the callers and each phase's event
    unsigned side_percent = 0;   // chance after each request of one beside the disk class
    bool pofx = false;           // the reader registers with the power framework
    bool d3_card_detect = false; // card detection stays on in runtime D3
    std::vector<Extra> extras;   // one per phase
    // How the storm ends the reader after its last checks: not at all (the take-down
    // removes it), by an orderly removal, or by a surprise removal; either removal comes
    // once the idle reader may be on its way into runtime D3.
    storm::Ending ending = storm::Ending::none;
    unsigned ending_delay_ms = 0; // idle time before the ending's removal
    // The removal comes instead `ending_transition_ms` after the reader began its way
    // into runtime D3 (its device power request is under way).
    bool ending_in_transition = false;
    unsigned ending_transition_ms = 0;
    storm::BusyRemoval busy; // a seed without that ending may end with a busy removal

    explicit Scenario(uint64_t s) : seed(s)
    {
        storm::Random r(s);
        kind = kinds()[r.below(kinds().size())];
        cache = kind.cache && r.chance(50);
        queue = kind.queue && r.chance(70);
        load.draw(r, kEvents);
        const size_t n = load.phases.size();
        // What came later draws from a stream of its own, so the draws above stay what a
        // seed gave before.
        storm::Random x(s ^ 0xE7E7A5A5C3C3ull);
        side_percent = unsigned(x.below(40));
        pofx = x.chance(40);
        d3_card_detect = x.chance(50);
        for (size_t i = 0; i < n; i++)
            extras.push_back(x.chance(50) ? Extra::none : Extra(1 + x.below(kExtras - 1)));
        const uint64_t end = x.below(10);
        ending = end < 6 ? storm::Ending::none : end < 8 ? storm::Ending::removal : storm::Ending::surprise_removal;
        ending_delay_ms = unsigned(1500 + x.below(1500));
        ending_in_transition = x.chance(50);
        ending_transition_ms = unsigned(x.below(30));
        busy = storm::BusyRemoval(s, ending);
        storm::Random raw(s ^ 0x4E414F5Cull);
        if (raw.chance(kNandPercent)) {
            kind = nand_kinds()[raw.below(nand_kinds().size())];
            cache = queue = false;
        }
    }

    // The reader's parameters: runtime D3 after 2 s idle always; the cache and queueing as drawn.
    std::string parameters() const
    {
        std::string p = "\"RTD3Enable\"=dword:00000001\n\"IdleInterval\"=dword:00000002\n";
        p += std::string("\"supportPoFx\"=dword:0000000") + (pofx ? "1" : "0") + "\n";
        p += std::string("\"SDD3CDEnable\"=dword:0000000") + (d3_card_detect ? "1" : "0") + "\n";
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
          << (queue ? "on" : "off") << ", " << load.callers << " callers x " << load.ops << " requests, phases:";
        for (size_t i = 0; i < load.phases.size(); i++)
            o << " [" << event_names[load.phases[i]] << (extras[i] == Extra::none ? "" : std::string(", ") + extra_name(extras[i]))
              << "]";
        o << ", side requests " << side_percent << "%, PoFx " << (pofx ? "on" : "off") << ", D3 card detection "
          << (d3_card_detect ? "on" : "off");
        if (ending != storm::Ending::none) {
            o << ", ends by " << (ending == storm::Ending::removal ? "removal" : "surprise removal");
            if (ending_in_transition)
                o << " " << ending_transition_ms << " ms into the way to runtime D3";
            else
                o << " after " << ending_delay_ms << " ms idle";
        }
        o << busy.describe();
        return o.str();
    }
};

} // namespace tavrel_storm
