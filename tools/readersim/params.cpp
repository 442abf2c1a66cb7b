/*
 * Matches parameter names against the lists the driver itself reads and renders chosen values as
 * registry text. A name is first resolved to the driver's spelling by parameter_name;
 * parameter_fixture then writes the names it is given without looking them up again. Both depend
 * on the chip's key entry, found by device identifier.
 */
#include "params.h"

#include <cstdio>
#include <map>

#include "tavrel/config/chip_keys.h"
#include "tavrel/config/chip_param_list.h"
#include "tavrel/config/extra_param_list.h"

namespace readersim {

namespace {

// Cuts each wide character down to one char, so only ASCII names come through unchanged.
std::string narrow(PCWSTR text)
{
    std::string out;
    for (; *text != 0; text++)
        out += char(*text);
    return out;
}

std::string lower(std::string text)
{
    for (char& c : text)
        c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

// Every value name the driver reads from the chip's key.
std::vector<std::string> names_read(uint16_t device_id)
{
    // The result is used without a test, so device_id must be one that has a chip key.
    const tav_chip_key* key = tav_find_chip_key(device_id);
    std::vector<std::string> names = {"dbg", "dbgmem", "ParaDumpEnable"};
    const tav_param_list chip = tav_chip_param_list();
    for (ULONG i = 0; i < chip.count; i++)
        if (chip.values[i].chips & key->chip)
            names.push_back(narrow(chip.values[i].value));
    const tav_extr_list extra = tav_extr_param_list();
    for (ULONG i = 0; i < extra.count; i++)
        names.push_back(narrow(extra.values[i].value));
    return names;
}

} // namespace

bool parameter_name(uint16_t device_id, const std::string& name, std::string* spelling)
{
    // Both sides are lowered before comparing; *spelling is written only on a match.
    for (const std::string& n : names_read(device_id))
        if (lower(n) == lower(name)) {
            *spelling = n;
            return true;
        }
    return false;
}

std::string parameter_fixture(uint16_t device_id, const std::vector<Param>& params)
{
    std::map<std::string, std::pair<std::string, uint32_t>> values; // by lower-case name
    // Seeded before the loop, so a given "mac" replaces this default instead of adding a second
    // line.
    values["mac"] = {"MAC", 0};
    for (const Param& p : params)
        values[lower(p.name)] = {p.name, p.value};
    std::string text = "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tavrel\\" +
                       std::string(tav_find_chip_key(device_id)->name) + "]\n";
    for (const auto& [key, value] : values) {
        char line[160];
        // The value is written as eight hex digits: 10 becomes dword:0000000a.
        std::snprintf(line, sizeof line, "\"%s\"=dword:%08x\n", value.first.c_str(), unsigned(value.second));
        text += line;
    }
    return text;
}

} // namespace readersim
