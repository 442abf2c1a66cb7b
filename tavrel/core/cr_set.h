// Chip-set descriptors, the card-class table and the operation tables through which the
// core reaches everything that differs between the supported chips.
//
// Every slot of an operation table may be empty. A caller reads the slot and, when it is
// empty, runs the core default named beside the slot (or skips a hook); nothing writes a
// slot after driver load. The SD/MMC, Memory Stick, xD and vendor-command tables belong to
// their own subsystems, which define their slots; the core only carries pointers to them.
#pragma once

#include <nt/kernel.h>

struct cr;
struct card;
struct srb;
struct transport_class;
struct sd_ops_prot;  // SD/MMC protocol slots (tavrel/core/cards/sd.h)
struct ms_ops_prot;  // Memory Stick protocol slots (tavrel/core/cards/ms.h)
struct xd_ops_prot;  // xD protocol slots (tavrel/core/cards/xd.h)
struct app_ops;      // vendor-command overrides (the core's vendor-command layer)

// Card classes: the class id is also the bit of the class in every per-class word.
constexpr int CARD_CLASS_SD = 0;
constexpr int CARD_CLASS_MS = 1;
constexpr int CARD_CLASS_XD = 2;
constexpr int CARD_CLASS_TABLE_SIZE = 4; // the fourth entry is never filled

// Card type argument of the batch and stop operations.
constexpr int TR_CARD_CORE = 0;
constexpr int TR_CARD_SD = 4;
constexpr int TR_CARD_MS = 8;

// Parameters of the spread-spectrum clock that a chip may compute itself.
struct ssc_param {
    int clock; // MHz
    int n;
    int n_min;
    int n_max;
};

// Chip operations ("ops"). Every slot takes the chip context first.
struct cr_ops {
    void (*init_options)(cr*);                                   // hook
    int (*init)(cr*);                                            // required
    int (*cd_debounce)(cr*);
    void (*process_ocp)(cr*);
    int (*detect_card)(cr*, int card_class);
    int (*select_card)(cr*, card*);
    int (*flush_rb)(cr*);
    int (*rd_reg)(cr*, USHORT addr, UCHAR* value);
    int (*wr_reg)(cr*, USHORT addr, UCHAR mask, UCHAR value);
    int (*rd_phy16)(cr*, UCHAR reg, USHORT* value);
    int (*wr_phy16)(cr*, UCHAR reg, USHORT value);
    int (*rd_cfg32)(cr*, USHORT addr, ULONG* value);
    int (*wr_cfg32)(cr*, USHORT addr, ULONG byte_enables, ULONG value);
    int (*rd_cfg_seq)(cr*, USHORT addr, UCHAR* out, ULONG length);
    int (*wr_cfg_seq)(cr*, USHORT addr, const UCHAR* data, ULONG length);
    int (*read_ppbuf)(cr*, UCHAR* out, ULONG length);
    int (*write_ppbuf)(cr*, const UCHAR* data, ULONG length);
    void (*prepare_run)(cr*);                                    // hook
    int (*poweron_card)(cr*, int card_class);
    int (*poweroff_card)(cr*);
    int (*fill_dma_cmd)(cr*, ULONG length, UCHAR pack_size, int direction);
    int (*switch_clock)(cr*, card*, int clock);
    int (*enable_card_clk)(cr*, int card_class);
    int (*disable_card_clk)(cr*);
    void (*switch_to_sdio)(cr*);                                 // hook
    void (*get_ocp_stat)(cr*, UCHAR* status);
    int (*check_ocp)(cr*);
    int (*clear_ocp_stat)(cr*);
    void (*enable_ocp)(cr*);
    void (*disable_ocp)(cr*);
    void (*init_ocp)(cr*);
    ULONG (*cd_deglitch)(cr*);                                   // hook: bits 16..18 confirm
    void (*turn_on_led)(cr*);
    void (*turn_off_led)(cr*);
    void (*enable_auto_blink)(cr*);
    void (*disable_auto_blink)(cr*);
    void (*calc_ssc_param)(cr*, card*, ssc_param*);              // hook
    void (*polling_func)(cr*);                                   // hook
    int (*rd_sd40_cfg)(cr*, USHORT offset, UCHAR* out, ULONG count);
    int (*wr_sd40_cfg)(cr*, USHORT offset, const UCHAR* data, ULONG count);
    int (*enable_oobs_polling)(cr*);
    int (*disable_oobs_polling)(cr*);
    int (*patch_dma)(cr*);                                       // hook: -1 when empty
    void (*stop_cmd)(cr*, int card_type);
};

// The kind of power-down `before_power_down` prepares for.
constexpr int CR_PM_STAT_S1 = 1; // entry to S1, and the removal of a reader still present
constexpr int CR_PM_STAT_S3 = 3; // S3, hibernation, shutdown, runtime D3

// Power-management operations ("pm_ops").
struct cr_pm_ops {
    int (*setup)(cr*);                          // hook: 0
    void (*before_power_down)(cr*, int pm_stat); // hook; pm_stat CR_PM_STAT_*
    int (*after_pwron)(cr*);                    // hook: 0, or the failed initialisation's result
    void (*pm_full_on)(cr*);
    void (*power_saving)(cr*);
    void (*power_saving_max)(cr*);              // hook
    int (*force_power_on)(cr*, UCHAR bits);
    int (*force_power_down)(cr*, UCHAR bits);
    void (*enable_aspm)(cr*);
    void (*disable_aspm)(cr*);
    void (*delink)(cr*);                        // hook
    int (*set_ltr_latency)(cr*, ULONG latency);
    void (*set_l1off_cfg_sub)(cr*, UCHAR value);
    void (*set_l1off_cfg_sub_D0)(cr*, int active);
};

// The group of four words that the chip context and the card manager copy whole.
struct cr_set_group {
    ULONG lun_mode;  // 0: every class on LUN 0
    UCHAR card_mask; // bit 0 SD, bit 1 Memory Stick, bit 2 xD
    ULONG lun_map;   // class i's LUN in bits 4i..4i+3
    ULONG capability;
};

// What a chip module registers for one chip: its operation tables and the size of the
// chip-private block the core allocates beside the chip context. Empty slots run the core
// defaults; a chip without an SD table leaves `sd_ops_prot` null.
struct cr_chip_module {
    const cr_ops* ops;
    const cr_pm_ops* pm_ops;
    const struct sd_ops_prot* sd_ops_prot;
    ULONG extra_size;
    const struct ms_ops_prot* ms_ops_prot = nullptr; // null: every Memory Stick default runs
};

// One chip-set descriptor per supported chip, linked into the descriptor list.
struct cr_set {
    LIST_ENTRY link;
    USHORT device_id;
    USHORT vendor_id;
    PCSTR chip_name;
    ULONG extra_size; // chip-private block allocated beside the chip context
    const struct app_ops* app_ops;
    const cr_ops* ops;
    const struct sd_ops_prot* sd_ops_prot;
    const struct ms_ops_prot* ms_ops_prot;
    const struct xd_ops_prot* xd_ops_prot;
    const cr_pm_ops* pm_ops;
    cr_set_group group;
    const struct transport_class* transport_class;
};

// One entry of the card-class table. An entry without a name is not a class. An empty
// operation (a protocol whose module is not part of the driver) answers -1.
struct card_class {
    PCSTR name;
    ULONG extra_size; // size of the class block of each card
    UCHAR class_id;
    UCHAR default_lun;
    int (*reset)(card*);
    int (*disable)(card*);
    int (*rw)(srb*, card*);
    int (*cleanup)(card*);
    int (*release)(card*);
    ULONG (*chip_hook)(card*, ULONG class_bit); // SD only
    // Gives back what the class block holds of its own (the translation tables of a raw
    // NAND card) without a word to the card: the record's end, when the reader goes.
    void (*free_memory)(card*);
};

// The card-class table: the three classes ("sd", "ms", "xd") at their class numbers, set
// when the driver is loaded and never written (every reader's start reads it at once).
extern const card_class tav_card_class[CARD_CLASS_TABLE_SIZE];
