// The straps a board leaves in the reader's configuration space (dwords 0x724 and 0x814):
// the firmware programs them at boot and the chip reloads them after every reset. A desktop board keeps the chip's own values, where 0x724 bit 24 tells the
// driver to ignore them; a laptop board straps its settings, among them the permission
// for runtime D3.
#pragma once

#include <cstdint>

#include "profile.h"

namespace hwsim::kc {

struct BoardStraps {
    uint32_t d724 = 0;
    uint32_t d814 = 0;
};

// The chip's own values: what a board without settings of its own leaves.
BoardStraps desktop_straps(const Profile& profile);

// A laptop board of the chip: its straps say what the chip's own defaults say, so the
// driver's settings stay as on the desktop board, and they allow runtime D3. The straps
// cannot name an xD slot (their card field has SD and Memory Stick only), so the board of
// the test chip with the xD slot leaves them ignored, as a desktop board does.
BoardStraps laptop_straps(const Profile& chip);

} // namespace hwsim::kc
