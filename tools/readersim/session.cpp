/*
 * Builds a simulated machine with a reader and its card models, then runs the driver on it once.
 * The constructor makes the hardware; run() brings the driver up, seats the card, hands control to
 * the caller's body and takes everything down again, all inside the simulated kernel. Within the
 * body, wait_ready and wait_gone poll the child disk, and wait_ready also reads the driver's card
 * record to put a failure into words. Changes to the slots are made under the reader function's
 * lock. A failed start leaves its reason in start_failure_.
 */
#include "session.h"

#include <mutex>

#include <hwsim/kc/board_straps.h>
#include <hwsim/kc/kc_machine.h>
#include <ntsim/hal_machine.h>
#include <ntsim/pool.h>
#include <ntsim/io_host.h>
#include <ntsim/pnp_manager.h>
#include <ntsim/registry.h>

#include "tavrel/core/cm.h"
#include "tavrel/core/cr.h"
#include "tavrel/frame/device_ext.h"
#include "tavrel/frame/driver_entry.h"
#include "tavrel/frame/kernel_helpers.h"
#include "tavrel/frame/memlog.h"
#include "tavrel/frame/trace.h"

#include <tavrel/xd_test_chip.h>

#include "params.h"
#include "scsi_command.h"
#include "trace_reasons.h"

namespace readersim {

namespace {

constexpr ULONG POLL_MS = 100;
constexpr ULONG READY_LIMIT_MS = 120000; // the core's five reset attempts fit well within it
// A LUN without a disk: the set-up checks let only a layout of the command line's own get there.
constexpr const char* LUN_HINT = " (the LUN layout of --param VendorLunMode gives it no card)";

} // namespace

Session::Session(ReaderSetup setup) : machine_(kernel_.scheduler()), setup_(std::move(setup))
{
    kernel_.set_version(10, 0, 19045);
    hwsim::RootPort& port = hwsim::add_root_port(machine_, 0x1C, 0, 1);
    if (!setup_.nand_card.empty())
        nand_ = std::make_unique<NandCard>(setup_.nand_card, kernel_.scheduler());
    // The NAND card has to exist by now, because whether it needs an xD slot decides how the
    // reader is plugged in.
    hwsim::kc::KcFunction& reader =
        hwsim::kc::plug_kc_reader(machine_, port, 0, setup_.chip, nand_ && nand_->needs_xd_slot());
    if (setup_.laptop)
        reader.chip().set_board_straps(hwsim::kc::laptop_straps(reader.chip().profile()));
    // The SD model is made even when no SD card is to be seated, since card() dereferences it;
    // insert_card looks at sd_seated.
    card_ = std::make_unique<hwsim::cards::SdCard>(kernel_.scheduler(), setup_.profile, std::move(setup_.media));
    if (setup_.ms)
        ms_card_ = std::make_unique<hwsim::cards::MsCard>(*setup_.ms, kernel_.scheduler(), std::move(setup_.ms_media));
    // The HAL is pointed at this session's machine until the destructor clears it, so sessions
    // must follow one another and not overlap.
    ntsim::hal::attach(&machine_);
    ntsim::hal::set_acpi_root(machine_.rsdp_address());
}

Session::~Session() { ntsim::hal::attach(nullptr); }

// The cast is unchecked: bus 1, device 0, function 0 must stay the reader's place, which bring_up
// and reader() also use for its PDO.
hwsim::kc::KcFunction& Session::function() const
{
    return static_cast<hwsim::kc::KcFunction&>(*machine_.function(1, 0, 0));
}

// The result tells only whether the kernel found the run clean, not whether `body` ran: without an
// attached device it is skipped. An attached device is enough, so `body` can also run when START
// failed. take_down follows in either case.
bool Session::run(const std::function<void()>& body)
{
    const ULONG saved_dbg = dbg;
    dbg |= TAV_DBG_MEMLOG; // the driver's trace goes to its memory log for this run
    const bool clean = kernel_.run([&] {
        bring_up();
        if (reader() != nullptr)
            body();
        take_down();
    });
    dbg = saved_dbg;
    return clean;
}

// The order matters: the settings are loaded before the driver that reads them, and the disk class
// driver before the reader starts, so that it is there when child disks appear. Each early return
// leaves a reason in start_failure_, and take_down copes with whatever was not reached.
void Session::bring_up()
{
    std::string error;
    if (!ntsim::registry::load_fixture(parameter_fixture(setup_.device_id, setup_.params), &error)) {
        start_failure_ = "the reader's settings could not be loaded: " + error;
        return;
    }
    disk_driver_ = ntsim_test::DiskClass::load(u"GenDisk", true);
    if (const NTSTATUS status = ntsim::io::load_driver(DriverEntry, u"tavrel", &driver_); status != STATUS_SUCCESS) {
        // Null tells take_down that there is no driver to unload.
        driver_ = nullptr;
        start_failure_ = "the driver did not load: DriverEntry returned " + ntstatus_text(status);
        return;
    }
    if (nand_ && nand_->needs_xd_slot())
        xd_test_chip::register_on_kc41(function().chip(), function().lock());
    ntsim::pnp::bind_driver(u"PCI\\VEN_1F7A", driver_);
    // The system grants message interrupts only where the chip's parameters ask for them
    // (MsiEnable; off on kc42 and kc42a), as the installed driver's settings do; a reader
    // without them gets its line interrupt.
    ntsim::pnp::add_machine();
    // This fits only between adding the device and starting it: CurrentPara is reached through the
    // attached device, and the interrupt kind must be settled before START.
    if (reader() != nullptr)
        ntsim::pnp::allow_message_interrupts(reader()->CurrentPara->msiEnable != 0);
    PDEVICE_OBJECT pdo = ntsim::pnp::pci_pdo(1, 0, 0);
    const NTSTATUS started = pdo != nullptr ? ntsim::pnp::start(pdo) : STATUS_NO_SUCH_DEVICE;
    ntsim::pnp::wait_idle();
    start_failure_ = start_failure_of(pdo, started, reader() != nullptr);
    if (start_failure_.empty() && core() == nullptr)
        start_failure_ = "the reader started without a card-reader core";
    // Without a core no card is seated; start_failure_ is already set at this point.
    if (core() == nullptr)
        return;
    if (setup_.configure)
        setup_.configure(core());
    insert_card();
}

// Runs after a failed bring_up too, hence the null checks. Devices go before the drivers that
// serve them.
void Session::take_down()
{
    ntsim::pnp::remove_all();
    ntsim::pnp::allow_message_interrupts(true); // the system's own default again
    if (driver_ != nullptr)
        ntsim::io::unload_driver(driver_);
    if (disk_driver_ != nullptr)
        ntsim_test::DiskClass::unload(disk_driver_);
    driver_ = disk_driver_ = nullptr;
    remove_card();
}

// `other` takes the place of the session's SD card and is seated even when the setup has none. A
// Memory Stick or xD card of the setup goes in along with it.
void Session::insert_card(hwsim::cards::SdBus* other)
{
    std::lock_guard<std::recursive_mutex> guard(function().lock());
    if (other != nullptr || setup_.sd_seated)
        function().chip().insert_sd(other != nullptr ? other : card_.get());
    if (seated_ms() != nullptr)
        function().chip().insert_ms(seated_ms());
    if (nand_ && nand_->xd() != nullptr)
        function().chip().insert_xd(nand_->xd());
    inserted_ = true;
}

// The release counts are read before the slot empties. Read afterwards, a count could already
// include the driver's release, and identification_failed would then take the next card's failure
// for the old one.
void Session::remove_card()
{
    // An identification the removal interrupts fails, and its failure stays on the card
    // record until the driver releases the card: only a failure after that release is the
    // next card's (see identification_failed).
    if (core() != nullptr)
        for (UCHAR card_class : {CARD_CLASS_SD, CARD_CLASS_MS})
            if (const ::card* c = cm_get_card(core()->cm, card_class); c != nullptr)
                released_at_removal_[card_class] = c->release_count;
    std::lock_guard<std::recursive_mutex> guard(function().lock());
    function().chip().remove_sd();
    if (seated_ms() != nullptr)
        function().chip().remove_ms();
    if (nand_ && nand_->xd() != nullptr)
        function().chip().remove_xd();
    inserted_ = false;
}

// Non-null means that a device is attached to the reader's PDO, not that it started. The cast
// relies on that device being the driver's own, directly above the PDO.
fdx* Session::reader() const
{
    PDEVICE_OBJECT pdo = ntsim::pnp::pci_pdo(1, 0, 0);
    if (pdo == nullptr || pdo->AttachedDevice == nullptr)
        return nullptr;
    return static_cast<fdx*>(pdo->AttachedDevice->DeviceExtension);
}

cr* Session::core() const { return reader() != nullptr ? reader()->cr : nullptr; }

namespace {

constexpr ULONG MMC_CAPABILITY = 0x0007; // the reader's MMC mode bits

// Six zero bytes are TEST UNIT READY, which moves no data. A missing disk counts as not ready.
bool unit_ready(ntsim_test::StandInDisk* disk)
{
    return disk != nullptr &&
           disk->execute({0x00, 0, 0, 0, 0, 0}, SRB_FLAGS_NO_DATA_TRANSFER, nullptr, 0).srb_status == SRB_STATUS_SUCCESS;
}

} // namespace

// A failure flag counts once the driver has released the card since the last removal. If the count
// was 3 at removal, a flag seen at 3 is left over from the removed card, and one seen at 4 belongs
// to the new card. With no removal recorded the flag counts at once.
bool Session::identification_failed(const ::card* c) const
{
    if (c == nullptr || !card_test_flag(c, FAIL_RESET))
        return false;
    const auto removal = released_at_removal_.find(c->class_id);
    return removal == released_at_removal_.end() || c->release_count != removal->second;
}

// Each round asks the disk first, so a ready medium wins over any flag on the card record. The
// failure checks then go from the particular to the general, because several causes show up as the
// same failed reset. set_up_error_ is raised where the settings or the setup are to blame, which
// run_readersim turns into exit code 2.
bool Session::wait_ready(std::string* why)
{
    // Both cards seated on a reader that kept one LUN: it serves one of them at a time.
    if (ms_card_ && setup_.sd_seated && core() != nullptr && core()->lun_mode == 0) {
        set_up_error_ = true;
        *why = "the " + setup_.chip_name +
               (core()->option.lun_mode != 1
                    ? " keeps its SD card and Memory Stick on one LUN as its settings ask (--param VendorLunMode=1 "
                      "gives each its own)"
                    : " keeps its SD card and Memory Stick on one LUN (its LUN map gives no LUN of its own to each "
                      "card class)") +
               ", so the two cannot serve together";
        return false;
    }
    // `waited` adds up the delays only, not the time the disk commands take: 120000 / 100 gives
    // 1200 delays before the limit. disk() is looked up anew each round, as the child disk may
    // appear late.
    for (ULONG waited = 0;; waited += POLL_MS) {
        const bool ready = unit_ready(disk());
        if (ready)
            return true;
        if (addresses_ms()) {
            ::card* ms = core() != nullptr ? cm_get_card(core()->cm, CARD_CLASS_MS) : nullptr;
            if (ms == nullptr) {
                set_up_error_ = true;
                *why = "the " + setup_.chip_name + " has no Memory Stick slot";
                return false;
            }
            if (identification_failed(ms)) {
                *why = "the Memory Stick failed identification: " + identification_failure(memory_log());
                return false;
            }
            if (waited >= READY_LIMIT_MS) {
                // No disk at all points to the LUN layout, a set-up error; a disk that stays
                // unready is put down to the card.
                set_up_error_ = disk() == nullptr;
                *why = disk() == nullptr ? "no child disk appeared for LUN " + std::to_string(setup_.lun) +
                                               LUN_HINT
                                         : "the Memory Stick did not become ready within 120 s";
                return false;
            }
            tav_delay_ms(POLL_MS);
            continue;
        }
        ::card* sd = core() != nullptr ? cm_get_card(core()->cm, CARD_CLASS_SD) : nullptr;
        const bool sd_failed = identification_failed(sd);
        // Has to come before the other failure checks: a card that left for PCI Express also shows
        // a failed reset and would be reported as failing identification.
        if (sd_failed && card_on_pcie()) {
            *why = "the card went to PCI Express (SD Express): the disk has no medium";
            return false;
        }
        // core() needs no null check here, since sd_failed is true only for a record that came
        // from it.
        if (sd_failed && !card().profile().is_sd() &&
            !(core()->cm->group.capability & MMC_CAPABILITY)) {
            set_up_error_ = true;
            // A laptop kc53's straps decide MMC support after the settings.
            *why = setup_.laptop && setup_.chip == hwsim::kc::ChipId::kc53
                       ? "the kc53's laptop board straps leave MMC cards out (--machine desktop lets --param "
                         "SupportMMC=1 take them)"
                       : "the reader's settings leave MMC cards out (--param SupportMMC=1 lets it take them)";
            return false;
        }
        if (sd_failed && card().refused_host_without_ho2t()) {
            *why = "the " + setup_.chip_name + " does not take SDUC cards (it never offered the card ultra capacity)";
            return false;
        }
        if (sd_failed) {
            *why = "the card failed identification: " + identification_failure(memory_log());
            return false;
        }
        // A locked card has passed identification, so no failure flag ends the wait; without this
        // check it would last the full 120 s.
        if (sd != nullptr && card_test_flag(sd, CARD_READY) && card_test_flag(sd, CARD_LOCKED_A)) {
            *why = "the card is locked (it holds a password; readersim cannot unlock it)";
            return false;
        }
        if (waited >= READY_LIMIT_MS) {
            set_up_error_ = disk() == nullptr;
            *why = disk() == nullptr ? "no child disk appeared for LUN " + std::to_string(setup_.lun) +
                                           LUN_HINT
                                     : "the card did not become ready within 120 s";
            return false;
        }
        tav_delay_ms(POLL_MS);
    }
}

bool Session::card_on_pcie() const
{
    std::lock_guard<std::recursive_mutex> guard(function().lock());
    return function().chip().express_linked();
}

// A failed unit check of whatever cause counts as gone, as does a missing disk. False means the
// medium was still ready after 1200 polls.
bool Session::wait_gone()
{
    for (ULONG waited = 0; waited < READY_LIMIT_MS; waited += POLL_MS) {
        const bool ready = unit_ready(disk());
        if (!ready)
            return true;
        tav_delay_ms(POLL_MS);
    }
    return false;
}

// `length` goes in as the bytes used, and the text is cut to the length that comes back. Zero
// bytes are dropped so that the result can be searched and printed as plain text. Empty when the
// driver has no memory log.
std::string Session::memory_log() const
{
    if (tav_memlog == nullptr)
        return {};
    std::string text(MEMLOG_SIZE, '\0');
    ULONG length = static_cast<ULONG>(tav_memlog->used);
    tav_memlog_copy(text.data(), &length);
    text.resize(length);
    std::string out;
    for (char c : text)
        if (c != '\0')
            out += c;
    return out;
}

} // namespace readersim

