// The one lock that runs the library's calls one after another, whichever
// threads of the host they come from: the client keeps its whole state in
// one static record. The lock is initialised statically (no code runs when
// the library is loaded, nothing comes from the heap) and is never
// destroyed; call_lock_posix.cpp and call_lock_win.cpp provide it.
#pragma once

// Waits until no other call holds the lock, then holds it.
void call_lock();
// Lets the next waiting call go on. Only the thread that holds it calls this.
void call_unlock();
