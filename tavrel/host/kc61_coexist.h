// The configuration bits kc61b shares with the network function's driver, and the
// steps of the coexistence files (kc61_cfg_lock.cpp, kc61_nic.cpp, kc61_host_aspm.cpp).
#pragma once

#include <nt/kernel.h>

struct cr;

// Configuration dword 0x818: the lock, the host bridge's saved ASPM value and the
// network driver's ASPM choice.
constexpr USHORT KC61_CFG_LOCK = 0x818;
constexpr ULONG KC61_BIT_NIC_REQUEST = 7;
constexpr ULONG KC61_BIT_READER_REQUEST = 15;
constexpr ULONG KC61_BIT_TURN = 23;           // 1: the reader's turn
constexpr ULONG KC61_SAVED_ASPM_SHIFT = 24;   // bits 25:24, byte lane 3
constexpr ULONG KC61_BIT_ASPM_SAVED = 26;
constexpr ULONG KC61_NIC_ASPM_SHIFT = 28;     // bits 29:28
constexpr ULONG KC61_BIT_ASPM_CHANGED = 30;
// Configuration dword 0x74C: the loaded flags.
constexpr USHORT KC61_CFG_LOADED = 0x74C;
constexpr ULONG KC61_BIT_NIC_LOADED = 24;
constexpr ULONG KC61_BIT_READER_LOADED = 25;

// Lock waits: the full wait, and the one used while an earlier wait ran out without the
// network driver letting go (kc61_cfg_lock.cpp).
constexpr ULONG KC61_LOCK_WAIT_MS = 10000;
constexpr ULONG KC61_LOCK_STALLED_WAIT_MS = 50;

// The two-bit values of dword 0x818 (the network driver's ASPM choice, the saved host
// ASPM); 0, or 1 with a failure-ring entry.
int kc61b_get_aspm_val(cr* cr, UCHAR* value);
int kc61b_get_root_aspm_val(cr* cr, UCHAR* value);
int kc61b_set_root_aspm_val(cr* cr, UCHAR value);
int kc61_get_aspm_mod_flag(cr* cr);
int kc61_set_aspm_mod_flag(cr* cr, ULONG value);
int kc61_get_root_aspm_saved(cr* cr);
int kc61_set_root_aspm_saved(cr* cr, ULONG value);
