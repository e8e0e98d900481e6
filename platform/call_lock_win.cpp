// The calls' lock on Windows: a slim reader/writer lock, taken exclusively.
// SRWLOCK_INIT is all zeros, so the lock needs no initialisation call in
// DllMain, and it needs no clean-up either (Windows Vista and later).
#include "call_lock.h"

#include <windows.h>

namespace {
SRWLOCK lock = SRWLOCK_INIT;
}  // namespace

void call_lock() { AcquireSRWLockExclusive(&lock); }

void call_unlock() { ReleaseSRWLockExclusive(&lock); }
