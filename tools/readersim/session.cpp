#include "session.h"

#include <algorithm>
#include <mutex>
#include <sstream>

#include <hwsim/kc/kc_machine.h>
#include <ntsim/hal_machine.h>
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

namespace readersim {

namespace {

// The chip's parameter key: the child disk is reported whether a card is seated or not.
std::string parameter_fixture(const std::string& chip)
{
    std::string key = chip;
    for (char& c : key)
        c = char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tavrel\\" + key + "]\n\"MAC\"=dword:00000000\n";
}

constexpr ULONG POLL_MS = 100;
constexpr ULONG READY_LIMIT_MS = 120000; // the core's five reset attempts fit well within it

} // namespace

Session::Session(ReaderSetup setup) : machine_(kernel_.scheduler()), setup_(std::move(setup))
{
    kernel_.set_version(10, 0, 19045);
    hwsim::RootPort& port = hwsim::add_root_port(machine_, 0x1C, 0, 1);
    hwsim::kc::plug_kc_reader(machine_, port, 0, setup_.chip);
    card_ = std::make_unique<hwsim::cards::SdCard>(kernel_.scheduler(), setup_.profile, std::move(setup_.media));
    ntsim::hal::attach(&machine_);
    ntsim::hal::set_acpi_root(machine_.rsdp_address());
}

Session::~Session() { ntsim::hal::attach(nullptr); }

hwsim::kc::KcFunction& Session::function() const
{
    return static_cast<hwsim::kc::KcFunction&>(*machine_.function(1, 0, 0));
}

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

void Session::bring_up()
{
    std::string error;
    if (!ntsim::registry::load_fixture(parameter_fixture(setup_.chip_name), &error))
        return;
    disk_driver_ = ntsim_test::DiskClass::load(u"GenDisk");
    if (ntsim::io::load_driver(DriverEntry, u"tavrel", &driver_) != STATUS_SUCCESS) {
        driver_ = nullptr;
        return;
    }
    ntsim::pnp::bind_driver(u"PCI\\VEN_1F7A", driver_);
    ntsim::pnp::enumerate_machine();
    ntsim::pnp::wait_idle();
    if (core() == nullptr)
        return;
    if (setup_.configure)
        setup_.configure(core());
    insert_card();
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
    std::lock_guard<std::recursive_mutex> guard(function().lock());
    function().chip().insert_sd(other != nullptr ? other : card_.get());
    inserted_ = true;
}

void Session::remove_card()
{
    std::lock_guard<std::recursive_mutex> guard(function().lock());
    function().chip().remove_sd();
    inserted_ = false;
}

fdx* Session::reader() const
{
    PDEVICE_OBJECT pdo = ntsim::pnp::pci_pdo(1, 0, 0);
    if (pdo == nullptr || pdo->AttachedDevice == nullptr)
        return nullptr;
    return static_cast<fdx*>(pdo->AttachedDevice->DeviceExtension);
}

cr* Session::core() const { return reader() != nullptr ? reader()->cr : nullptr; }

PDEVICE_OBJECT Session::child() const
{
    PDEVICE_OBJECT pdo = ntsim::pnp::pci_pdo(1, 0, 0);
    if (pdo == nullptr)
        return nullptr;
    const std::vector<PDEVICE_OBJECT> children = ntsim::pnp::children(pdo);
    return children.empty() ? nullptr : children.front();
}

ntsim_test::StandInDisk* Session::disk() const
{
    PDEVICE_OBJECT c = child();
    return c == nullptr ? nullptr : ntsim_test::DiskClass::above(c);
}

namespace {

bool unit_ready(ntsim_test::StandInDisk* disk)
{
    return disk != nullptr &&
           disk->execute({0x00, 0, 0, 0, 0, 0}, SRB_FLAGS_NO_DATA_TRANSFER, nullptr, 0).srb_status == SRB_STATUS_SUCCESS;
}

} // namespace

bool Session::wait_ready(std::string* why)
{
    for (ULONG waited = 0;; waited += POLL_MS) {
        if (unit_ready(disk()))
            return true;
        ::card* sd = core() != nullptr ? cm_get_card(core()->cm, CARD_CLASS_SD) : nullptr;
        if (sd != nullptr && card_test_flag(sd, FAIL_RESET)) {
            *why = failure_from_trace();
            return false;
        }
        if (waited >= READY_LIMIT_MS) {
            *why = disk() == nullptr ? "no child disk appeared" : "no ready medium after 120 s";
            return false;
        }
        tav_delay_ms(POLL_MS);
    }
}

bool Session::wait_gone()
{
    for (ULONG waited = 0; waited < READY_LIMIT_MS; waited += POLL_MS) {
        if (!unit_ready(disk()))
            return true;
        tav_delay_ms(POLL_MS);
    }
    return false;
}

// The card's last reset as the driver's trace tells it: the places in the SD/MMC protocol
// that recorded a failure, in the order they did.
std::string Session::failure_from_trace() const
{
    const std::string log = memory_log();
    const size_t at = log.rfind("sd_reset_card : SD capability");
    if (at == std::string::npos)
        return "the driver never reset the card";
    std::vector<std::string> places;
    std::istringstream lines(log.substr(at));
    for (std::string line; std::getline(lines, line);) {
        // A failure location reads "<function> : [<file>][<function>]:[<line>]".
        const size_t file = line.find(" : [");
        const size_t mid = line.find("][", file);
        const size_t end = line.find("]:[", mid);
        if (file == std::string::npos || mid == std::string::npos || end == std::string::npos)
            continue;
        const std::string source = line.substr(file + 4, mid - file - 4);
        if (source.rfind("sd_", 0) != 0 && source.rfind("mmc_", 0) != 0)
            continue;
        const std::string place = line.substr(mid + 2, end - mid - 2) + " (" + source + ")";
        if (std::find(places.begin(), places.end(), place) == places.end())
            places.push_back(place);
    }
    if (places.empty())
        return "the driver's trace records no failure";
    std::string why = "the driver's trace records failures in";
    for (size_t i = 0; i < places.size(); i++)
        why += (i == 0 ? " " : ", ") + places[i];
    return why;
}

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
