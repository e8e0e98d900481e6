// The calls' lock on POSIX: a statically initialised mutex.
#include "call_lock.h"

#include <pthread.h>

namespace {
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
}  // namespace

void call_lock() { pthread_mutex_lock(&lock); }

void call_unlock() { pthread_mutex_unlock(&lock); }
