// A minimal HTTP/1.1 client side over a raw Connection: used for the exec attach
// upgrade on every host, and for whole exchanges over the Windows named pipe.
// Understands Content-Length, chunked and read-to-close bodies.
//
// Threads: free functions; the connection belongs to the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "docker/transport.h"
#include "util/error.h"

namespace brindle::docker {

struct ResponseHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // First value of a header, by case-insensitive name.
  std::optional<std::string> Header(std::string_view name) const;
};

// An HTTP date in its one current form ("Sun, 06 Nov 1994 08:49:37 GMT") as
// seconds since the Unix epoch; nullopt for anything else.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

// The request's bytes: request line, Host, the request's headers, Content-Length
// when it has a body, and the body.
std::string FormatRequest(const EngineRequest& request, std::string_view host);

// Parses a head: the status line and header lines, up to the blank line.
Result<ResponseHead> ParseHead(std::string_view head);

// Reads until a whole head is buffered and parses it. `buffer` holds bytes read
// before and is left with the bytes that followed the head (they may hold a
// frame already: head and data can arrive in one read).
Result<ResponseHead> ReadHead(Connection& conn, std::string& buffer);

// One whole exchange on a fresh connection, which the server may close after it.
Exchange Http1RoundTrip(Connection& conn, const EngineRequest& request, std::string_view host);

}  // namespace brindle::docker
