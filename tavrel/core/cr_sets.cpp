// The chip-set descriptors: one static record per chip, its PCI identity from the shared
// identity table, the tables its chip module registers, LUN layout, card mask and
// capability.
#include "cr_sets.h"

#include <ids/kc_chips.h>

#include "cards/ms.h"
#include "cards/sd.h"
#include "cards/xd.h"
#include "frame/trace.h"
#include "host/chip_modules.h"
#include "transport.h"

namespace {

// Ties each chip's PCI identity to its operation tables and keeps the resulting descriptors on a
// linked list searched by device and vendor id. tav_cr_sets_init has to run first: it sets up the
// list head, fills the static records from the identity table and the row table, paired by index,
// and links them. Registration and removal both go through the same linear lookup. No lock guards
// the list, so changes to it must be kept apart from lookups.
LIST_ENTRY tav_cr_sets_list;

// Values written into the links of an unlinked descriptor.
const ULONG_PTR LIST_POISON1 = 0x100100;
const ULONG_PTR LIST_POISON2 = 0x200200;

struct descriptor_row {
    USHORT device_id;
    const cr_chip_module* module;
    // Values run lun_mode, card_mask, lun_map, capability. Mask 3 covers SD and Memory Stick, mask
    // 1 SD alone. Map 0x210 gives SD LUN 0, Memory Stick 1 and xD 2; 0x12 gives SD 2, Memory Stick
    // 1 and xD 0.
    cr_set_group group;
};

// The ten chips in registration order (the order of ids::KC_CHIPS).
constexpr descriptor_row rows[] = {
    {ids::KC31_DEVICE_ID, &kc31_module, {0, 3, 0x210, 0xF03}},
    {ids::KC41_DEVICE_ID, &kc41_module, {0, 3, 0x210, 0x8F03}},
    {ids::KC42_DEVICE_ID, &kc42_module, {0, 3, 0x12, 0x2008F07}},
    {ids::KC61B_DEVICE_ID, &kc61b_module, {0, 3, 0x210, 0xF07}},
    {ids::KC31A_DEVICE_ID, &kc31a_module, {0, 3, 0x210, 0xF03}},
    {ids::KC41A_DEVICE_ID, &kc41a_module, {0, 3, 0x210, 0x8F03}},
    {ids::KC42A_DEVICE_ID, &kc42a_module, {0, 3, 0x12, 0x2008F07}},
    {ids::KC51_DEVICE_ID, &kc51_module, {0, 3, 0x12, 0x2008F03}},
    {ids::KC53_DEVICE_ID, &kc53_module, {0, 1, 0x210, 0x1F03}},
    {ids::KC32_DEVICE_ID, &kc32_module, {0, 1, 0x210, 0x1F03}},
};
static_assert(sizeof(rows) / sizeof(rows[0]) == ids::KC_CHIP_COUNT, "one descriptor per chip");

// Initialisation pairs row i with identity i, so a swapped row would give a chip another chip's
// tables; the mismatch stops the build instead.
constexpr bool rows_follow_identity_table()
{
    for (unsigned i = 0; i < ids::KC_CHIP_COUNT; i++)
        if (rows[i].device_id != ids::KC_CHIPS[i].device_id)
            return false;
    return true;
}
static_assert(rows_follow_identity_table(), "descriptors are registered in the identity table's order");

cr_set tav_cr_sets[ids::KC_CHIP_COUNT];

} // namespace

// Constant from load on: readers starting at the same time read it without a lock.
const card_class tav_card_class[CARD_CLASS_TABLE_SIZE] = {
    {"sd", sizeof(sd_card), CARD_CLASS_SD, 0, sd_card_reset, sd_card_disable, sd_card_rw, sd_card_cleanup,
     sd_card_release, sd_card_chip_hook, nullptr},
    {"ms", sizeof(ms_card), CARD_CLASS_MS, 1, ms_card_reset, ms_card_disable, ms_card_rw, ms_card_cleanup,
     ms_card_release, nullptr, ms_card_free_memory},
    {"xd", sizeof(xd_card), CARD_CLASS_XD, 2, cr_xd_reset, cr_xd_disable, cr_xd_rw, cr_xd_cleanup, cr_xd_release,
     nullptr, cr_xd_free_memory},
    {},
};

int tav_cr_sets_register(cr_set* set)
{
    if (tav_cr_sets_find(set->device_id, set->vendor_id) != nullptr)
        return -1;
    InsertTailList(&tav_cr_sets_list, &set->link);
    return 0;
}

cr_set* tav_cr_sets_find(USHORT device_id, USHORT vendor_id)
{
    // The head is zeroed static storage until initialisation, so a null Flink means no list yet;
    // an initialised empty list points to itself and ends the loop at once.
    if (tav_cr_sets_list.Flink == nullptr)
        return nullptr;
    for (PLIST_ENTRY e = tav_cr_sets_list.Flink; e != &tav_cr_sets_list; e = e->Flink) {
        cr_set* set = CONTAINING_RECORD(e, cr_set, link);
        if (set->device_id == device_id && set->vendor_id == vendor_id)
            return set;
    }
    return nullptr;
}

void tav_cr_sets_unregister(USHORT device_id, USHORT vendor_id)
{
    cr_set* set = tav_cr_sets_find(device_id, vendor_id);
    if (set == nullptr)
        return;
    RemoveEntryList(&set->link);
    // RemoveEntryList leaves the record's own links as they were; overwriting them keeps a stale
    // pointer from leading back into the list.
    set->link.Flink = reinterpret_cast<PLIST_ENTRY>(LIST_POISON1);
    set->link.Blink = reinterpret_cast<PLIST_ENTRY>(LIST_POISON2);
}

void tav_cr_sets_init()
{
    InitializeListHead(&tav_cr_sets_list);
    for (unsigned i = 0; i < ids::KC_CHIP_COUNT; i++) {
        const ids::kc_chip_identity& id = ids::KC_CHIPS[i];
        cr_set& set = tav_cr_sets[i];
        // Clears whatever an earlier load cycle left, and leaves the slots not assigned below,
        // app_ops and xd_ops_prot, null.
        set = cr_set{};
        set.device_id = id.device_id;
        set.vendor_id = id.vendor_id;
        set.chip_name = id.name;
        const cr_chip_module& module = *rows[i].module;
        set.extra_size = module.extra_size;
        set.ops = module.ops;
        set.pm_ops = module.pm_ops;
        set.sd_ops_prot = module.sd_ops_prot;
        set.ms_ops_prot = module.ms_ops_prot;
        set.group = rows[i].group;
        set.transport_class = &tr_pcie_class;
        tav_cr_sets_register(&set); // a duplicate identity is simply left out
    }
}

void tav_cr_sets_uninit()
{
    TAV_TRACE(TAV_DBG_ENTRY, "-> %s\n", __func__);
    // Identities no longer listed are passed over, and the head stays valid, so a later lookup
    // finds an empty list.
    for (const ids::kc_chip_identity& id : ids::KC_CHIPS)
        tav_cr_sets_unregister(id.device_id, id.vendor_id);
    TAV_TRACE(TAV_DBG_ENTRY, "<- %s\n", __func__);
}
