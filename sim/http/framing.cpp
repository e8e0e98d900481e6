#include "sim/http/framing.h"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>


namespace marvok::sim::http {

std::size_t read_buffer_limit(const Options& options)
{
    return options.header_limit + 64 * 1024;
}

void ChunkLimit::operator()(std::uint64_t size, boost::beast::string_view extensions, boost::system::error_code& ec)
{
    taken_ += extensions.size();
    if (taken_ > most_ || size > most_ - taken_)
        ec = bhttp::error::body_limit;
    else
        taken_ += static_cast<std::size_t>(size);
}

std::size_t body_limit_for(const Options& options, bhttp::verb method, std::string_view path)
{
    if (method == bhttp::verb::patch && path == "/api/plant")
        return std::max(options.body_limit, plant_file_body_limit);
    return options.body_limit;
}

void limit(RequestParser& parser, const Options& options, ChunkLimit& chunks)
{
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    // None until hold_to(); not boost::none, which Beast's check of a
    // Content-Length takes as a limit below every length.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.on_chunk_header(chunks);
}

std::optional<Response> hold_to(RequestParser& parser, ChunkLimit& chunks, std::size_t most, unsigned version)
{
    if (const auto length = parser.content_length(); length && *length > most)
        return body_too_large(most, version);
    parser.body_limit(most);
    chunks.set_most(most);
    return std::nullopt;
}

std::optional<Response> read_failure(const boost::system::error_code& ec, std::size_t body_limit, unsigned version)
{
    if (ec == bhttp::error::body_limit || ec == bhttp::error::buffer_overflow)
        return body_too_large(body_limit, version);
    if (ec == bhttp::error::header_limit)
        return header_too_large();
    // The client closed between requests, or mid-way; or time ran out, or
    // the connection broke: nobody to answer, or nothing of theirs to fault.
    if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category() ||
        ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message)
        return std::nullopt;
    return refusal_response({bhttp::status::bad_request, "malformed request: " + ec.message(), ""}, version);
}

}  // namespace marvok::sim::http
