// What a listening socket takes here, for the Modbus listeners and the HTTP
// API's alike (which is made by another Asio, hence plain handles). Defined
// in sockets_posix.cpp or sockets_win.cpp.
#pragma once

#include <cstdint>

namespace marvok::sim::sockets {

// Whether listeners take address reuse here. It lets a restarted simulator
// bind while old connections linger in TIME_WAIT; on Windows it would let
// two listeners share the port.
extern const bool reuses_addresses;

// Marks a socket (a descriptor or a SOCKET) not to be inherited by child
// processes: a test that runs a host program as a child would otherwise
// keep an in-process simulator's sockets alive in the child after stopping
// it.
void do_not_inherit(std::uintptr_t native);

}  // namespace marvok::sim::sockets
