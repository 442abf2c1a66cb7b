// The identifier strings of the child disks.
#include "child_ids.h"

namespace {

#define TAV_LUN_DEVICE_ID(lun) NT_TEXT("PCISTOR\\Disk&Ven_TAVRD&Prod_KC05LUN" #lun "&Rev_1.00")

// The position in the array is the LUN number, so the literals must stay in ascending order.
constexpr PCWSTR lun_device_ids[TAV_MAX_LUNS] = {
    TAV_LUN_DEVICE_ID(0), TAV_LUN_DEVICE_ID(1), TAV_LUN_DEVICE_ID(2), TAV_LUN_DEVICE_ID(3),
    TAV_LUN_DEVICE_ID(4), TAV_LUN_DEVICE_ID(5), TAV_LUN_DEVICE_ID(6), TAV_LUN_DEVICE_ID(7),
};

#undef TAV_LUN_DEVICE_ID

// The literals' own terminator ends the last string; the embedded "\0" ends the others.
constexpr WCHAR hardware_ids[] = NT_TEXT("TVPCIESTOR\\GenDisk\0GenDisk\0");
constexpr WCHAR compatible_ids[] = NT_TEXT("SCSI\\Disk\0");

constexpr ULONG instance_digits = TAV_INSTANCE_ID_CHARS - 1;

} // namespace

PCWSTR tav_get_lun_device_id(const pdx* pdx)
{
    return pdx->LunNo < TAV_MAX_LUNS ? lun_device_ids[pdx->LunNo] : NULL;
}

tav_multi_string tav_get_child_hardware_ids()
{
    // `sizeof` gives bytes with both terminators counted: 18 + 1, 7 + 1 and the final 1 make 28
    // characters, or 56 bytes. A pointer in place of the array would break this.
    return {hardware_ids, sizeof(hardware_ids)};
}

tav_multi_string tav_get_child_compatible_ids()
{
    return {compatible_ids, sizeof(compatible_ids)};
}

ULONG tav_print_inst_no(PWSTR buffer, ULONG buffer_chars, const fdx* fdx)
{
    if (buffer == NULL || buffer_chars < TAV_INSTANCE_ID_CHARS) {
        return 0;
    }
    ULONG n = fdx->InstanceNo;
    // Digits are filled from the right, so 12 puts '2' at index 3, '1' at index 2 and zeros before
    // them. Only the last four digits fit: 12345 gives "2345".
    for (ULONG i = instance_digits; i-- > 0;) {
        buffer[i] = static_cast<WCHAR>(NT_TEXT('0') + n % 10);
        n /= 10;
    }
    buffer[instance_digits] = 0;
    return instance_digits;
}
