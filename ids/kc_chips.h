// PCI identities of the kc reader chips.
//
// One table that both the driver (tavrel/) and the simulated machine (hwsim/)
// include, so the chip the machine builds and the chip the driver recognises can
// never drift apart. Plain constexpr data and freestanding headers only: this
// file must compile in driver code of both builds.
//
// The vendor identifier 0x1F7A and every device identifier below are this
// project's own choice: to our knowledge none of them belongs to a real product.
#pragma once

#include <cstdint>

namespace ids {

// Vendor identifier of the maker of every kc chip (also the subsystem vendor).
constexpr uint16_t KC_VENDOR_ID = 0x1F7A;

// Device identifiers, one per chip. The digits follow the chip name so a trace
// reads back easily: 0x41A0 is kc41a, 0x61B0 is kc61b.
constexpr uint16_t KC31_DEVICE_ID = 0x3100;
constexpr uint16_t KC31A_DEVICE_ID = 0x31A0;
constexpr uint16_t KC32_DEVICE_ID = 0x3200;
constexpr uint16_t KC41_DEVICE_ID = 0x4100;
constexpr uint16_t KC41A_DEVICE_ID = 0x41A0;
constexpr uint16_t KC42_DEVICE_ID = 0x4200;
constexpr uint16_t KC42A_DEVICE_ID = 0x42A0;
constexpr uint16_t KC51_DEVICE_ID = 0x5100;
constexpr uint16_t KC53_DEVICE_ID = 0x5300;
constexpr uint16_t KC61B_DEVICE_ID = 0x61B0;

// The kc61 base identifier: a member of the kc61 family that the driver knows
// by identifier but registers no chip descriptor for.
constexpr uint16_t KC61_DEVICE_ID = 0x6100;

// The network function that shares the kc61b device (another function of the
// same PCI Express device, driven by a driver outside this system).
constexpr uint16_t KC61B_NETWORK_DEVICE_ID = 0x61B1;

// Class codes (base class, subclass, programming interface as one 24-bit value).
// The readers use "no defined class" (0xFF), so no class driver binds to them;
// the network function is an Ethernet controller.
constexpr uint32_t KC_READER_CLASS_CODE = 0xFF0000;
constexpr uint32_t KC_NETWORK_CLASS_CODE = 0x020000;

// Revision of every chip as the configuration header reports it. The chips'
// own IC version lives in their registers, not here.
constexpr uint8_t KC_REVISION_ID = 0x01;

struct kc_chip_identity {
    const char* name;            // chip name as traces print it
    uint16_t vendor_id;
    uint16_t device_id;
    uint16_t subsystem_vendor_id;
    uint16_t subsystem_id;
    uint8_t revision_id;
};

// The ten chips, in the order the driver registers them.
constexpr kc_chip_identity KC_CHIPS[] = {
    {"kc31", KC_VENDOR_ID, KC31_DEVICE_ID, KC_VENDOR_ID, KC31_DEVICE_ID, KC_REVISION_ID},
    {"kc41", KC_VENDOR_ID, KC41_DEVICE_ID, KC_VENDOR_ID, KC41_DEVICE_ID, KC_REVISION_ID},
    {"kc42", KC_VENDOR_ID, KC42_DEVICE_ID, KC_VENDOR_ID, KC42_DEVICE_ID, KC_REVISION_ID},
    {"kc61B", KC_VENDOR_ID, KC61B_DEVICE_ID, KC_VENDOR_ID, KC61B_DEVICE_ID, KC_REVISION_ID},
    {"kc31A", KC_VENDOR_ID, KC31A_DEVICE_ID, KC_VENDOR_ID, KC31A_DEVICE_ID, KC_REVISION_ID},
    {"kc41A", KC_VENDOR_ID, KC41A_DEVICE_ID, KC_VENDOR_ID, KC41A_DEVICE_ID, KC_REVISION_ID},
    {"kc42A", KC_VENDOR_ID, KC42A_DEVICE_ID, KC_VENDOR_ID, KC42A_DEVICE_ID, KC_REVISION_ID},
    {"kc51", KC_VENDOR_ID, KC51_DEVICE_ID, KC_VENDOR_ID, KC51_DEVICE_ID, KC_REVISION_ID},
    {"kc53", KC_VENDOR_ID, KC53_DEVICE_ID, KC_VENDOR_ID, KC53_DEVICE_ID, KC_REVISION_ID},
    {"kc32", KC_VENDOR_ID, KC32_DEVICE_ID, KC_VENDOR_ID, KC32_DEVICE_ID, KC_REVISION_ID},
};
constexpr unsigned KC_CHIP_COUNT = sizeof(KC_CHIPS) / sizeof(KC_CHIPS[0]);
static_assert(KC_CHIP_COUNT == 10, "ten kc chips");

// The identity of a device identifier under KC_VENDOR_ID, or nullptr.
constexpr const kc_chip_identity* kc_find_chip(uint16_t vendor_id, uint16_t device_id)
{
    for (const kc_chip_identity& chip : KC_CHIPS)
        if (chip.vendor_id == vendor_id && chip.device_id == device_id)
            return &chip;
    return nullptr;
}

constexpr bool kc_device_ids_distinct()
{
    for (unsigned i = 0; i < KC_CHIP_COUNT; i++)
        for (unsigned j = i + 1; j < KC_CHIP_COUNT; j++)
            if (KC_CHIPS[i].device_id == KC_CHIPS[j].device_id)
                return false;
    return true;
}
static_assert(kc_device_ids_distinct(), "every kc chip has its own device identifier");
static_assert(kc_find_chip(KC_VENDOR_ID, KC61_DEVICE_ID) == nullptr, "kc61 has no chip descriptor");

} // namespace ids
