// The friendly name of a child disk, written through the child's own instance key: the
// key the Plug and Play manager made for the device is opened, never a path built from
// text, so no Enum key can be made up by the write.
#include "friendly_name.h"

#include "../frame/kernel_helpers.h"
#include "../frame/trace.h"
#include "drive_icon_choice.h"
#include "registry.h"

namespace {

constexpr ULONG label_chars = 64;
constexpr WCHAR combo_socket[] = NT_TEXT("Combo Socket");
constexpr ULONG combo_chars = sizeof(combo_socket) / sizeof(WCHAR) - 1;
constexpr WCHAR card_word[] = NT_TEXT("Card");
constexpr ULONG card_chars = sizeof(card_word) / sizeof(WCHAR) - 1;

ULONG length_of(PCWSTR text, ULONG max_chars)
{
    ULONG n = 0;
    while (n < max_chars && text[n] != 0) {
        ++n;
    }
    return n;
}

bool holds_card(PCWSTR label, ULONG chars)
{
    for (ULONG i = 0; chars >= card_chars && i <= chars - card_chars; ++i) {
        if (tav_wcs_equal_n(label + i, card_word, LONG(card_chars))) {
            return true;
        }
    }
    return false;
}

} // namespace

void tav_set_pdo_friendlyname(pdx* pdx)
{
    WCHAR text[TAV_SHELL_TEXT_CHARS] = {};
    if (!tav_get_label_path(pdx, text) || length_of(text, label_chars) >= label_chars) {
        TAV_TRACE(TAV_DBG_REG, "tav_get_pdo_friendlyname fail,so quit\n");
        return;
    }
    const ULONG chars = length_of(text, label_chars);
    const ULONG compared = chars < combo_chars ? chars : combo_chars;
    const bool combo = tav_wcs_equal_n(text, combo_socket, LONG(compared));
    if (!combo && !holds_card(text, chars) &&
        !NT_SUCCESS(RtlStringCbCatW(text, label_chars * sizeof(WCHAR), NT_TEXT(" Card")))) {
        return;
    }
    HANDLE key = tav_get_dev_key_handle(pdx->Self);
    if (key == NULL) {
        TAV_TRACE(TAV_DBG_REG, "tav_set_reg_str fail in tav_set_pdo_friendlyname\n");
        return;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, NT_TEXT("FriendlyName"));
    const ULONG bytes = (length_of(text, label_chars) + 1) * sizeof(WCHAR);
    if (!NT_SUCCESS(ZwSetValueKey(key, &name, 0, REG_SZ, text, bytes))) {
        TAV_TRACE(TAV_DBG_REG, "tav_set_reg_str fail in tav_set_pdo_friendlyname\n");
    }
    ZwClose(key);
}
