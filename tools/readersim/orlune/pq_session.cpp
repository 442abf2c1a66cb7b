// The session of the 32-bit readersim: a pq reader below a root port, the card model in
// its SD or Memory Stick slot, Orlune loaded and started by the PnP manager and the stand-in disk class
// driver above the child disk. The commands, options and messages are the shared ones of
// tools/readersim.
#include <hwsim/pq/pq_machine.h>
#include <ntsim/hal_machine.h>
#include <ntsim/io_host.h>
#include <ntsim/pnp_manager.h>
#include <ntsim/registry.h>

#include "orlune/frame/driver.h"
#include "orlune/pnp/pnp_pdo.h"
#include "orlune/ms/ms_host.h"
#include "orlune/sd/sd_host.h"
#include "orlune/frame/trace.h"

#include "../scsi_command.h"
#include "../session.h"
#include "../trace_reasons.h"
#include "pq_chips.h"

namespace readersim {

namespace {

constexpr LONGLONG POLL_MS = 100;
constexpr LONGLONG READY_LIMIT_MS = 120000;

fdo_pdx* orlune_pdx()
{
    PDEVICE_OBJECT pdo = ntsim::pnp::pci_pdo(1, 0, 0);
    return pdo != nullptr && pdo->AttachedDevice != nullptr ? fdo_of(pdo->AttachedDevice) : nullptr;
}

void sleep_ms(LONGLONG ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

bool unit_ready(ntsim_test::StandInDisk* disk)
{
    return disk != nullptr &&
           disk->execute({0x00, 0, 0, 0, 0, 0}, SRB_FLAGS_NO_DATA_TRANSFER, nullptr, 0).srb_status == SRB_STATUS_SUCCESS;
}

// The reader's settings in its device key: the --param values.
void write_settings(PDEVICE_OBJECT pdo, const std::vector<Param>& params)
{
    HANDLE key = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key)))
        return;
    for (const Param& p : params) {
        std::u16string wide(p.name.begin(), p.name.end());
        UNICODE_STRING name;
        name.Buffer = reinterpret_cast<PWCHAR>(wide.data());
        name.Length = name.MaximumLength = USHORT(wide.size() * 2);
        ULONG value = p.value;
        ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof(value));
    }
    ZwClose(key);
}

// The Memory Stick's LED state once its start has ended, with or without a medium.
constexpr UCHAR MS_LED_STARTED = 2;

hwsim::pq::PqFunction& pq_function(hwsim::Machine& machine)
{
    return static_cast<hwsim::pq::PqFunction&>(*machine.function(1, 0, 0));
}

} // namespace

Session::Session(ReaderSetup setup) : machine_(kernel_.scheduler()), setup_(std::move(setup))
{
    kernel_.set_version(10, 0, 19045);
    hwsim::RootPort& port = hwsim::add_root_port(machine_, 0x1C, 0, 1);
    hwsim::pq::PqFunction& reader = hwsim::pq::plug_pq_reader(machine_, port, 0, pq_chip(setup_.chip_name)->variant);
    // A laptop's firmware allows the reader runtime D3 (configuration byte 0xEB bit 7, which
    // the firmware sets at boot): on the chips that support it the driver's defaults power an
    // idle reader down. Only the pq50 reads the byte; a desktop's firmware leaves it clear.
    if (setup_.laptop)
        reader.set_bios_setting(0x80);
    card_ = std::make_unique<hwsim::cards::SdCard>(kernel_.scheduler(), setup_.profile, std::move(setup_.media));
    if (setup_.ms)
        ms_card_ = std::make_unique<hwsim::cards::MsCard>(*setup_.ms, kernel_.scheduler(), std::move(setup_.ms_media));
    if (!setup_.nand_card.empty())
        nand_ = std::make_unique<NandCard>(setup_.nand_card, kernel_.scheduler());
    ntsim::hal::attach(&machine_);
    ntsim::hal::set_acpi_root(machine_.rsdp_address());
}

Session::~Session() { ntsim::hal::attach(nullptr); }

bool Session::run(const std::function<void()>& body)
{
    return kernel_.run([&] {
        bring_up();
        if (orlune_pdx() != nullptr)
            body();
        take_down();
    });
}

void Session::bring_up()
{
    // Explorer's key exists on every Windows machine: the driver adds its DriveIcons keys
    // below it and does not create the path above.
    ntsim::registry::load_fixture("[\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\explorer]\n");
    // The disk stands in for its volume too, as Tavrel's session does: the mount manager gives
    // it a letter and tells the child, where Orlune learns the letter for its shell labels.
    // With the volume mounted Orlune stops the card's clock while idle (info and bench say
    // the clock the card transfers at).
    disk_driver_ = ntsim_test::DiskClass::load(u"OVPSTOR\\GenDisk", true);
    if (const NTSTATUS status = ntsim::io::load_driver(DriverEntry, u"orlune", &driver_); status != STATUS_SUCCESS) {
        driver_ = nullptr;
        start_failure_ = "the driver did not load: DriverEntry returned " + ntstatus_text(status);
        return;
    }
    ntsim::pnp::enumerate_machine();
    PDEVICE_OBJECT pdo = ntsim::pnp::pci_pdo(1, 0, 0);
    if (pdo == nullptr) {
        start_failure_ = start_failure_of(pdo, STATUS_NO_SUCH_DEVICE, false);
        return;
    }
    write_settings(pdo, setup_.params);
    ntsim::pnp::bind_driver(u"PCI\\VEN_1F7A", driver_);
    // The card is in the slot when the reader starts: the start initialises it.
    insert_card();
    const NTSTATUS started = ntsim::pnp::start(pdo);
    ntsim::pnp::wait_idle();
    start_failure_ = start_failure_of(pdo, started, orlune_pdx() != nullptr);
}

void Session::take_down()
{
    ntsim::pnp::remove_all();
    if (driver_ != nullptr)
        ntsim::io::unload_driver(driver_);
    if (disk_driver_ != nullptr)
        ntsim_test::DiskClass::unload(disk_driver_);
    driver_ = disk_driver_ = nullptr;
    remove_card();
}

void Session::insert_card(hwsim::cards::SdBus* other)
{
    if (other != nullptr || setup_.sd_seated)
        pq_function(machine_).insert_sd(other != nullptr ? other : card_.get());
    if (seated_ms() != nullptr)
        pq_function(machine_).insert_ms(seated_ms());
    inserted_ = true;
}

void Session::remove_card()
{
    pq_function(machine_).remove_sd();
    if (seated_ms() != nullptr)
        pq_function(machine_).remove_ms();
    inserted_ = false;
}

bool Session::wait_ready(std::string* why)
{
    for (LONGLONG waited = 0;; waited += POLL_MS) {
        if (unit_ready(disk()))
            return true;
        const fdo_pdx* pdx = orlune_pdx();
        // Initialisation ended (LED_CARD_IO) without a medium: the card was refused.
        // The Memory Stick's start ended (LED state 2) without a medium, or the settings
        // left it out (the driver then never starts it).
        const ms* stick = pdx != nullptr && (setup_.addresses_ms() || nand_ != nullptr) ? pdx->ms : nullptr;
        if (stick != nullptr && stick->card_inserted && !stick->ms_is_in_init_card &&
            !(pdx->media_card.flags & MEDIA_CARD_PRESENT)) {
            if (stick->ext.uMsExtDisableMs) {
                *why = "the Memory Stick failed identification: the reader's settings leave Memory Sticks out "
                       "(--param uMsExtDisableMs=0 lets it take them)";
                set_up_error_ = true;
                return false;
            }
            if (stick->led_state == MS_LED_STARTED) {
                *why = "the Memory Stick failed identification: " + ms_identification_failure(memory_log());
                return false;
            }
        }
        if (pdx != nullptr && pdx->sd->card_inserted && pdx->sd->led_state == LED_CARD_IO &&
            !(pdx->media_card.flags & MEDIA_CARD_PRESENT) && !pdx->sd->sd_is_in_init_card) {
            *why = card_->refused_host_without_ho2t()
                       ? "the " + setup_.chip_name + " does not take SDUC cards (it never offered the card ultra capacity)"
                       : "the card failed identification: " + identification_failure(memory_log());
            return false;
        }
        if (waited >= READY_LIMIT_MS) {
            *why = disk() == nullptr ? "no child disk appeared" : "the card did not become ready within 120 s";
            return false;
        }
        sleep_ms(POLL_MS);
    }
}

bool Session::card_on_pcie() const { return false; }

// Once the unit reports no medium the driver may still be finishing the removal it
// noticed (reporting the child gone, or its icon); a poll period of virtual time lets it
// finish and the PnP manager's work it asked for ends before the next command, whichever
// host thread ran first.
bool Session::wait_gone()
{
    for (LONGLONG waited = 0; waited < READY_LIMIT_MS; waited += POLL_MS) {
        if (!unit_ready(disk())) {
            sleep_ms(POLL_MS);
            ntsim::pnp::wait_idle();
            return true;
        }
        sleep_ms(POLL_MS);
    }
    return false;
}

// The driver's trace ring, oldest message first.
std::string Session::memory_log() const
{
    std::string out;
    for (ULONG i = 0; i < TRACE_SLOT_COUNT; ++i) {
        PCSTR slot = TraceRing.slot[(TraceRing.position + i) % TRACE_SLOT_COUNT];
        if (slot != nullptr && *slot)
            out += slot;
    }
    return out;
}

} // namespace readersim
