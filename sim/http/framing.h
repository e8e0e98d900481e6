// What a connection answers when a request cannot be read: the limits a
// request's bytes are held to while they are read (chunk extensions count,
// and a line the parser must hold whole cannot grow the buffer without end),
// and the status a read that failed gets before the close.
#pragma once

#include "sim/http/message.h"
#include "sim/http/server.h"

#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <optional>

namespace marvok::sim::http {

using RequestParser = bhttp::request_parser<bhttp::string_body>;

// The most a connection's read buffer holds: a whole header, and room for
// a chunk's header line after a body's bytes were taken out.
std::size_t read_buffer_limit(const Options& options);

// Beast counts a chunk's data against the body limit, not its extensions:
// a client could send megabytes of them for nothing. This counts both
// together; the parser keeps a reference, so it must outlive the parser.
class ChunkLimit {
public:
    explicit ChunkLimit(std::size_t most) : most_(most) {}
    void operator()(std::uint64_t size, boost::beast::string_view extensions, boost::system::error_code& ec);

private:
    std::size_t most_;
    std::size_t taken_ = 0;
};

// Sets the parser's limits.
void limit(RequestParser& parser, const Options& options, ChunkLimit& chunks);

// The answer to a read that failed, if one can be sent: 413, 431, or 400
// for malformed framing; nothing when the client left or ran out of time.
std::optional<Response> read_failure(const boost::system::error_code& ec, const Options& options, unsigned version);

}  // namespace marvok::sim::http
