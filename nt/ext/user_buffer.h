// Locking a caller's buffer into memory without structured exception handling.
//
// MmProbeAndLockPages raises an exception when the range it is given is not accessible,
// and the compilers of the Windows build have no __try to catch it. These helpers make
// the lock safe for user buffers: before MmProbeAndLockPages they
//   1. check, with overflow-safe arithmetic, that the whole range lies below
//      MmUserProbeAddress (a user caller cannot name kernel memory);
//   2. secure the range with MmSecureVirtualMemory, which returns NULL (and does not
//      raise) when any page of it is not accessible for the access asked, and which keeps
//      the range from being freed or made less accessible until it is unsecured;
// and only then lock the pages. A failure returns a status and leaves nothing held.
//
// Kernel routines used (the host build's kernel implements them with these names):
// MmGetMdlVirtualAddress, MmGetMdlByteCount, MmUserProbeAddress, MmSecureVirtualMemory,
// MmUnsecureVirtualMemory, MmProbeAndLockPages, MmUnlockPages; constants PAGE_READONLY,
// PAGE_READWRITE, IoReadAccess, UserMode.
//
// Call at PASSIVE_LEVEL in the context of the process that owns the buffer (the dispatch
// routine's thread). What remains outside these checks is a lock that fails for lack of
// resources, which the system reports by an exception like any other kernel code.
#pragma once

// Locks the pages `mdl` describes for `operation`. For a user-mode requestor the range is
// checked and secured first; *secure receives the handle to pass to nt_unlock_user (NULL
// for a kernel-mode requestor).
//   STATUS_SUCCESS             locked
//   STATUS_INVALID_USER_BUFFER the MDL describes no bytes
//   STATUS_ACCESS_VIOLATION    the range reaches kernel space, wraps, or is not accessible
inline NTSTATUS nt_probe_and_lock_user(PMDL mdl, KPROCESSOR_MODE mode, LOCK_OPERATION operation, PHANDLE secure)
{
    *secure = NULL;
    if (mode == UserMode) {
        ULONG_PTR start = reinterpret_cast<ULONG_PTR>(MmGetMdlVirtualAddress(mdl));
        ULONG length = MmGetMdlByteCount(mdl);
        ULONG_PTR limit = static_cast<ULONG_PTR>(MmUserProbeAddress);
        if (length == 0) {
            return STATUS_INVALID_USER_BUFFER;
        }
        if (start >= limit || length > limit - start) {
            return STATUS_ACCESS_VIOLATION;
        }
        HANDLE handle = MmSecureVirtualMemory(reinterpret_cast<PVOID>(start), length,
                                              operation == IoReadAccess ? PAGE_READONLY : PAGE_READWRITE);
        if (handle == NULL) {
            return STATUS_ACCESS_VIOLATION;
        }
        *secure = handle;
    }
    MmProbeAndLockPages(mdl, mode, operation);
    return STATUS_SUCCESS;
}

// Unlocks what nt_probe_and_lock_user locked and releases the secured range.
inline VOID nt_unlock_user(PMDL mdl, HANDLE secure)
{
    MmUnlockPages(mdl);
    if (secure != NULL) {
        MmUnsecureVirtualMemory(secure);
    }
}
