// One run of the driver on the simulated machine: a root port with a kc reader below it,
// a card model in the reader's slot, Tavrel loaded and started by the PnP manager and the
// stand-in disk class driver above the child disk. Everything a command does happens
// inside run(), as the simulated PASSIVE_LEVEL thread of the tool.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <hwsim/cards/ms_card.h>
#include <hwsim/cards/profile.h>
#include <hwsim/cards/sd_card.h>
#include <hwsim/kc/kc_function.h>
#include <hwsim/machine.h>
#include <ids/kc_chips.h>
#include <ntsim/kernel.h>
#include <support/disk_class_stand_in.h>

#include "nand_cards.h"
#include "options.h"

struct card;
struct cr;
struct fdx;

namespace readersim {

struct ReaderSetup {
    hwsim::kc::ChipId chip = hwsim::kc::ChipId::kc31;
    std::string chip_name = "kc31";
    uint16_t device_id = ids::KC31_DEVICE_ID;
    hwsim::cards::CardProfile profile;
    std::unique_ptr<hwsim::cards::Media> media; // the card's contents; null: in memory
    const hwsim::cards::ImageMedia* image = nullptr; // `media` when it is an image file
    std::string image_path;
    std::vector<Param> params;                       // values of the chip's parameter key
    // The machine is a laptop, whose firmware allows the reader runtime D3 (--machine): a
    // kc reader's board straps say so, a pq reader's firmware setting byte.
    bool laptop = true;
    bool sd_seated = true;                           // the SD card of `profile` goes into its slot
    // A Memory Stick for the Memory Stick slot (Tavrel's kc chips with the slot), with its
    // contents (null: in memory).
    std::optional<hwsim::cards::MsProfile> ms;
    std::unique_ptr<hwsim::cards::Media> ms_media;
    unsigned lun = 0; // the LUN whose child disk the commands address
    std::string nand_card; // a raw NAND card seated instead of the SD card (nand_cards.h)
    uint64_t nand_sectors = 0; // the sectors its driver reports

    // Whether the addressed LUN holds the Memory Stick: the only card, or LUN 1 beside an
    // SD card; and the bytes the addressed card holds.
    bool addresses_ms() const { return ms && (!sd_seated || lun == 1); }
    uint64_t addressed_bytes() const
    {
        if (!nand_card.empty())
            return nand_sectors * 512;
        return addresses_ms() ? ms->capacity_sectors() * 512 : profile.capacity();
    }
    // The tool's scsi command sends the direct pass-through: the driver returns the sense
    // of a failed command only with that form (its buffered form fails the request).
    bool direct_pass_through = false;
    // Runs once the reader has started, before the card goes into the slot.
    std::function<void(cr*)> configure;
};

class Session {
public:
    explicit Session(ReaderSetup setup);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Starts the reader with the card seated, runs `body`, takes everything down. False
    // when the simulated kernel's verifier found something (it says what on stderr).
    bool run(const std::function<void()>& body);

    // --- inside run() ---
    // Waits until the child disk has a ready medium. False, with the reason, when the card
    // went to PCI Express, is locked, failed its identification (in words, with the places
    // the driver's trace records) or no medium came.
    bool wait_ready(std::string* why);
    // kc53: the card took the PCI Express link of an SD Express hand-over.
    bool card_on_pcie() const;
    // Waits until the driver has noticed that the slot is empty.
    bool wait_gone();
    // Seats the card model, or `other` (a card of the caller's own, kept alive until removed).
    void insert_card(hwsim::cards::SdBus* other = nullptr);
    void remove_card();
    bool card_inserted() const { return inserted_; }

    ntsim_test::StandInDisk* disk() const;
    PDEVICE_OBJECT child() const;
    fdx* reader() const;
    cr* core() const;
    hwsim::cards::SdCard& card() { return *card_; }
    // The Memory Stick of the setup (null: none), and whether the addressed LUN holds it.
    hwsim::cards::MsCard* ms_card() { return ms_card_.get(); }
    bool addresses_ms() const { return ms_card_ && setup_.addresses_ms(); }
    // The addressed card's bus as its model sees it.
    hwsim::cards::BusConditions bus_conditions();
    // The same while the addressed card transfers: an SD card's clock the driver stops
    // while idle is the one its last data block moved at.
    hwsim::cards::BusConditions transfer_bus();
    // The card for the Memory Stick slot, PRO family or legacy (null: none).
    hwsim::cards::MsBus* seated_ms() const;
    // The raw NAND card seated instead of the SD card (null: none).
    const NandCard* nand() const { return nand_.get(); }
    const ReaderSetup& setup() const { return setup_; }
    // The simulated kernel: its verifier, pool and threads.
    ntsim::Kernel& kernel() { return kernel_; }
    // Virtual nanoseconds since the kernel started.
    uint64_t now_ns() const { return kernel_.now(); }
    std::string memory_log() const;
    // Whether wait_ready failed for the set-up (settings or cards the reader cannot serve
    // as asked), not for the card.
    bool set_up_error() const { return set_up_error_; }
    // Why the reader did not start (settings not loaded, the driver not loaded, no device
    // added, START refused, no card-reader core); empty when it started.
    const std::string& start_failure() const { return start_failure_; }
    // Why the image file failed a read or write; empty while it has not (or there is none).
    std::string image_failure() const;
    // The pool blocks the driver holds: they must not grow while a session runs.
    size_t pool_blocks();

    struct Stats {
        uint64_t read = 0, written = 0; // bytes through the child disk
    } stats;

private:
    ntsim::Kernel kernel_;
    mutable hwsim::Machine machine_; // its functions are looked up from const members
    ReaderSetup setup_;
    std::unique_ptr<hwsim::cards::SdCard> card_;
    std::unique_ptr<hwsim::cards::MsCard> ms_card_;
    std::unique_ptr<NandCard> nand_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDRIVER_OBJECT disk_driver_ = nullptr;
    bool inserted_ = false;
    bool set_up_error_ = false;
    std::string start_failure_;

    // Per card class, the driver's release count when the card last left the slot.
    std::map<long, unsigned long> released_at_removal_;

    hwsim::kc::KcFunction& function() const;
    // Why the reader function `pdo` (null: the machine has none) did not start, after
    // START gave `started` and the driver did (`added`) or did not attach a device;
    // empty when it started.
    static std::string start_failure_of(PDEVICE_OBJECT pdo, NTSTATUS started, bool added);
    // Whether the card record holds a failed identification of the card now seated: not
    // one the last removal interrupted, which the driver drops when it releases the card.
    bool identification_failed(const ::card* c) const;
    void bring_up();
    void take_down();
};

} // namespace readersim
