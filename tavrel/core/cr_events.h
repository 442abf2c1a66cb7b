// Interrupt pre-decoding, card interrupts and over-current; the card events of the
// polling pass: deglitch, debounce, release and reset.
#pragma once

#include <nt/kernel.h>

struct cr;
struct cm;
struct card;
struct option;

constexpr ULONG BIPR_GPIO2_ERROR = 1u << 7;
constexpr ULONG BIPR_SD_PRESENT = 1u << 16;
constexpr ULONG BIPR_MS_PRESENT = 1u << 17;
constexpr ULONG BIPR_OVER_CURRENT = 1u << 22;
constexpr ULONG BIPR_SD_CHANGE = 1u << 25;
constexpr ULONG BIPR_MS_CHANGE = 1u << 26;
constexpr ULONG BIPR_SD_NO_CD = 1u << 27;

// Interrupt path (device level).
int cr_pre_handle_interrupt(cr* cr);
int cr_process_card_interrupt(cr* cr);
int cr_process_ocp_interrupt(cr* cr);
// The register work the interrupt path left for the polling thread (CR_DEFER_*).
void cr_run_deferred_interrupt_work(cr* cr);
// Cards already seated when the chip initialises.
int cr_check_card_in_init(cr* cr);

// Over-current, through the ops slots.
void cr_get_ocp_stat(cr* cr, UCHAR* status);
int cr_check_ocp(cr* cr);
int cr_clear_ocp_stat(cr* cr);
void cr_enable_ocp(cr* cr);
void cr_disable_ocp(cr* cr);
void cr_init_ocp(cr* cr);
void cr_comm_process_ocp(cr* cr);
// Takes the over-current noted by the interrupt path down in one exchange; true when one
// was pending. Called before the status is read, so a later one stays noted.
bool cr_take_ocp_event(cr* cr);
// The same with the chip's own over-current bits of OCPSTAT (the default looks at 0x06).
void cr_process_ocp_mask(cr* cr, UCHAR over_current);
// The polling hook of kc31 and kc41 (and a step of other chips' hooks): while the reader
// is IDLE or SS with a card ready, latches the over-current status for the next pass.
void cr_polling_ocp(cr* cr);

// Card events of one polling pass.
int cm_polling_step(cm* cm, const option* snapshot);
int cr_cd_deglitch(cr* cr, const option* snapshot);
int cr_common_cd_debounce(cr* cr);
int cr_common_detect_card(cr* cr, int card_class);
int process_card_status(card* card, ULONG hook_status);
int process_card_release(card* card);
int process_card_reset(card* card);
// After a card was released, reset or ejected: the I/O engine's card-status pass follows
// (the bus-relations update), unless the card-detect thread does that work.
void cr_card_status_changed(cr* cr);
