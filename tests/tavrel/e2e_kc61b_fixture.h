// A started kc61b reader beside its network function, with the network driver played by
// the model's peer: the shared configuration bits, the network function's registers and
// the host bridge's ASPM as the tests look at them.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <hwsim/kc/kc61b_network.h>

#include <ntsim/power_host.h>

#include "e2e_sd_fixture.h"

namespace kc61b_test {

using hwsim::kc::Kc61bFunction;
using hwsim::kc::NicFunction;
using hwsim::kc::NicPeer;

constexpr hwsim::Nanoseconds MS = 1000000;

class Kc61bTest : public e2e_sd::SdReaderTest {
protected:
    // The reader set up as the board has it, `script` run on the peer before the system
    // starts (its times count from then).
    reader_test::ReaderSetup kc61b_setup(const std::function<void(NicPeer&)>& script = {},
                                   const std::function<void(hwsim::Machine&)>& firmware = {})
    {
        reader_test::ReaderSetup s;
        s.chip = hwsim::kc::ChipId::kc61b;
        s.firmware = [this, script, firmware](hwsim::Machine& m) {
            auto& reader = static_cast<Kc61bFunction&>(*m.function(1, 0, 0));
            peer_ = std::make_unique<NicPeer>(reader, *reader.network());
            if (firmware)
                firmware(m);
            if (script)
                script(*peer_);
        };
        return s;
    }

    NicPeer& peer() { return *peer_; }
    Kc61bFunction& reader() { return static_cast<Kc61bFunction&>(function()); }
    NicFunction& nic() { return *reader().network(); }
    uint32_t nic_reg(uint8_t reg)
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        return nic().read(reg);
    }
    uint32_t nic_word(uint16_t word)
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        return nic().indirect(word);
    }
    uint32_t lock_word()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        return peer().lock_word();
    }
    bool reader_loaded()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        return peer().reader_loaded();
    }
    size_t intrusions()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        return peer().intrusions().size();
    }
    // A failure location of the reader's ring is in `file`.
    bool failure_recorded_in(const char* file)
    {
        for (const trace_msg_entry& e : core()->trace_ring.entry)
            if (e.valid && std::string(e.file) == file)
                return true;
        return false;
    }
    // The root port's Link Control ASPM bits (its PCI Express capability at 0x40).
    uint32_t bridge_aspm() { return machine.config_read(0, 0x1C, 0, bridge_link_control(), 1) & 0x3; }
    uint16_t bridge_link_control() { return uint16_t(ext()->pciBridgePCIeHdrOffset + 0x10); }

private:
    std::unique_ptr<NicPeer> peer_;
};

} // namespace kc61b_test
