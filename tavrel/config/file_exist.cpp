// Whether a file of the system can be opened for reading (the shell integration checks
// its icon library this way).
#include "registry.h"

#include "frame/trace.h"

BOOLEAN tav_file_exist(PCWSTR path)
{
    if (path == NULL) {
        TAV_TRACE(TAV_DBG_ERROR, "-><- tav_file_exist,return 0 for filePath is NULL \n");
        return FALSE;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE file = NULL;
    IO_STATUS_BLOCK io;
    const NTSTATUS status = ZwCreateFile(&file, SYNCHRONIZE | FILE_READ_DATA, &attributes, &io, NULL,
                                         FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN,
                                         FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
    if (status != STATUS_SUCCESS) {
        return FALSE;
    }
    ZwClose(file);
    return TRUE;
}
