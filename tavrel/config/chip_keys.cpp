// The chip keys by PCI device identifier.
#include "chip_keys.h"

#include "ids/kc_chips.h"

namespace {

// `name` has to be a string literal: it is used once as narrow text and once widened and joined to
// the service path at compile time, giving a path that ends in "TAVREL\KC31" for "KC31".
#define TAV_CHIP_KEY(id, chip, name) \
    tav_chip_key { id, chip, name, TAV_SERVICE_KEY_PATH NT_TEXT("\\") NT_TEXT(name) }

// The first entry is also the key of every unknown identifier.
constexpr tav_chip_key chip_keys[] = {
    TAV_CHIP_KEY(ids::KC31_DEVICE_ID, TAV_PARAM_KC31, "KC31"),
    TAV_CHIP_KEY(ids::KC32_DEVICE_ID, TAV_PARAM_KC32, "KC32"),
    TAV_CHIP_KEY(ids::KC31A_DEVICE_ID, TAV_PARAM_KC31A, "KC31A"),
    TAV_CHIP_KEY(ids::KC41_DEVICE_ID, TAV_PARAM_KC41, "KC41"),
    TAV_CHIP_KEY(ids::KC41A_DEVICE_ID, TAV_PARAM_KC41A, "KC41A"),
    TAV_CHIP_KEY(ids::KC42_DEVICE_ID, TAV_PARAM_KC42, "KC42"),
    TAV_CHIP_KEY(ids::KC42A_DEVICE_ID, TAV_PARAM_KC42A, "KC42A"),
    TAV_CHIP_KEY(ids::KC51_DEVICE_ID, TAV_PARAM_KC51, "KC51"),
    TAV_CHIP_KEY(ids::KC53_DEVICE_ID, TAV_PARAM_KC53, "KC53"),
    TAV_CHIP_KEY(ids::KC61B_DEVICE_ID, TAV_PARAM_KC61, "KC61B"),
    TAV_CHIP_KEY(ids::KC61_DEVICE_ID, TAV_PARAM_KC61, "KC61B"),
};

#undef TAV_CHIP_KEY

} // namespace

// The result is never NULL and points into the constant table, so the caller keeps it as long as
// it likes and frees nothing.
const tav_chip_key* tav_find_chip_key(USHORT device_id)
{
    for (const tav_chip_key& key : chip_keys) {
        if (key.device_id == device_id) {
            return &key;
        }
    }
    return &chip_keys[0];
}

PCWSTR tav_get_chip_key_path(USHORT device_id)
{
    // No check is needed before the dereference, because an unknown identifier still yields the
    // first entry.
    return tav_find_chip_key(device_id)->path;
}
