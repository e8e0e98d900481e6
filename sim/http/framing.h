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
#include <string_view>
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
    void set_most(std::size_t most) { most_ = most; }
    void operator()(std::uint64_t size, boost::beast::string_view extensions, boost::system::error_code& ec);

private:
    std::size_t most_;
    std::size_t taken_ = 0;
};

// A plant file loaded whole (PATCH /api/plant) is the one body that may be
// larger than the API's limit: the dump of a plant of 10,000 instruments is
// about 1.6 MB, of the largest plant about 11 MB. Only a client already
// admitted gets to send one.
inline constexpr std::size_t plant_file_body_limit = std::size_t{16} << 20;

// The most a body to `path` may be.
std::size_t body_limit_for(const Options& options, bhttp::verb method, std::string_view path);

// Sets the parser's limits for the header. The body's depends on the route,
// which only the header tells: hold_to() sets it before any of it is read.
void limit(RequestParser& parser, const Options& options, ChunkLimit& chunks);
// Holds the request whose header was read to its route's body limit: a 413
// when its Content-Length is over it, else the limit for a chunked body.
std::optional<Response> hold_to(RequestParser& parser, ChunkLimit& chunks, std::size_t most, unsigned version);

// The answer to a read that failed, if one can be sent: 413, 431, or 400
// for malformed framing; nothing when the client left or ran out of time.
// `body_limit` is the one the request was held to.
std::optional<Response> read_failure(const boost::system::error_code& ec, std::size_t body_limit, unsigned version);

}  // namespace marvok::sim::http
