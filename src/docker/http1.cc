/*
 * Carries one HTTP/1.1 exchange over a Connection and parses what comes back. Http1RoundTrip sends
 * the formatted request, reads heads until the final answer, then lets readBody pick the framing
 * and pass the bytes to a BodySink. One string buffer runs through all the reading steps: a
 * receive may bring more than the current step needs, and the surplus stays there for the next.
 * Each step therefore has to look in the buffer before it receives again, and erase exactly what
 * it used. ParseHttpDate stands apart and works on text alone.
 */
#include "docker/http1.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "util/strings.h"

namespace brindle::docker {
namespace {

// A head larger than this is not an engine talking.
constexpr std::size_t kMaxHead = std::size_t{64} * 1024;

// Header values lose their blanks, and a stray CR at the end.
std::string_view trim(std::string_view s) { return TrimRight(TrimLeft(s, " \t"), " \t\r"); }

// Fills `buffer` with at least one more byte; false at the end of the stream.
Result<bool> fill(Connection& conn, std::string& buffer) {
  char chunk[16 * 1024];
  Result<std::size_t> r = conn.Recv(chunk, sizeof chunk);
  if (!r.ok()) return r.error();
  if (r.value() == 0) return false;
  buffer.append(chunk, r.value());
  return true;
}

// Reads a CRLF-terminated line from the buffered connection (without the CRLF).
Result<std::string> readLine(Connection& conn, std::string& buffer) {
  for (;;) {
    const std::size_t eol = buffer.find("\r\n");
    if (eol != std::string::npos) {
      std::string line = buffer.substr(0, eol);
      buffer.erase(0, eol + 2);
      return line;
    }
    // Reached only when the buffer holds no CRLF, so it bounds a line that never ends, not the
    // chunk data that may follow a finished line.
    if (buffer.size() > kMaxHead) return Error("malformed chunked encoding");
    Result<bool> more = fill(conn, buffer);
    if (!more.ok()) return more.error();
    if (!more.value()) return Error("unexpected EOF");
  }
}

// An idle limit is kept by giving each read its own deadline.
class IdleLimited : public Connection {
 public:
  IdleLimited(Connection& conn, const EngineRequest& request) : conn_(conn), request_(request) {}
  Error Send(std::string_view data) override { return conn_.Send(data); }
  Result<std::size_t> Recv(char* buf, std::size_t n) override {
    Steady::time_point deadline = request_.deadline;
    // The earlier of the two limits wins. With 5 seconds left on the request and an idle limit of
    // 30, the read gets 5. An idle value of zero leaves only the overall deadline.
    if (request_.idle.count() > 0) deadline = std::min(deadline, Steady::now() + request_.idle);
    conn_.SetLimits(deadline, request_.cancel);
    Result<std::size_t> got = conn_.Recv(buf, n);
    // A timeout while the request's own deadline is still ahead is put down to the idle limit. The
    // flag is set anew by each read, so it describes the last one.
    idle_expired_ = !got.ok() && got.error().code() == ErrorCode::kTimedOut &&
                    Steady::now() < request_.deadline;
    return got;
  }
  bool idle_expired() const { return idle_expired_; }

 private:
  Connection& conn_;
  const EngineRequest& request_;
  bool idle_expired_ = false;
};

// Chunked encoding is checked first and wins over Content-Length, and a response with neither is
// read until the connection closes. Success is an empty Error.
Error readBody(Connection& conn, std::string& buffer, const ResponseHead& head, BodySink& sink) {
  Error refused;
  // Returns false once the sink has refused data. The refusal is kept in refused, which callers
  // return as the body's error, and the sink is not offered anything after it.
  auto keep = [&](std::string_view data) {
    if (!refused && !sink.Take(data)) refused = Error(sink.Refusal());
    return !refused;
  };
  const auto te = head.Header("Transfer-Encoding");
  if (te && EqualsIgnoreCase(trim(*te), "chunked")) {
    for (;;) {
      Result<std::string> line = readLine(conn, buffer);
      if (!line.ok()) return line.error();
      std::string_view sizeText = trim(line.value());
      // Chunk extensions are cut off: "1a;name=x" leaves "1a", read as hexadecimal 26. When there
      // is no ';', find gives npos and the whole text stays.
      sizeText = sizeText.substr(0, sizeText.find(';'));
      std::size_t size = 0;
      auto [ptr, ec] =
          std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
      // The number must use up the whole text, so "1g" fails although its first digit parses.
      if (ec != std::errc() || ptr != sizeText.data() + sizeText.size() || sizeText.empty()) {
        return Error("malformed chunked encoding");
      }
      if (size == 0) {
        // Trailer lines up to the blank one.
        for (;;) {
          Result<std::string> t = readLine(conn, buffer);
          if (!t.ok()) return t.error();
          if (t.value().empty()) return Error();
        }
      }
      // A chunk may be larger than what is buffered. For a size of 10 with 4 bytes at hand, 4 go
      // to the sink, 6 remain, and the next round receives more.
      while (size > 0) {
        if (buffer.empty()) {
          Result<bool> more = fill(conn, buffer);
          if (!more.ok()) return more.error();
          if (!more.value()) return Error("unexpected EOF");
        }
        const std::size_t take = std::min(size, buffer.size());
        if (!keep(std::string_view(buffer).substr(0, take))) return refused;
        buffer.erase(0, take);
        size -= take;
      }
      // The CRLF after the chunk data can be split between two receives, so both bytes must be
      // there before the comparison.
      while (buffer.size() < 2) {
        Result<bool> more = fill(conn, buffer);
        if (!more.ok()) return more.error();
        if (!more.value()) return Error("unexpected EOF");
      }
      if (buffer.compare(0, 2, "\r\n") != 0) return Error("malformed chunked encoding");
      buffer.erase(0, 2);
    }
  }
  if (const auto cl = head.Header("Content-Length")) {
    const std::string_view text = trim(*cl);
    std::size_t remaining = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), remaining);
    if (ec != std::errc() || ptr != text.data() + text.size()) return Error("bad Content-Length");
    // Takes from the buffer before receiving, because the body may have arrived with the head. A
    // length of 0 returns here without a receive, which could otherwise wait for bytes that never
    // come.
    for (;;) {
      const std::size_t take = std::min(remaining, buffer.size());
      if (!keep(std::string_view(buffer).substr(0, take))) return refused;
      buffer.erase(0, take);
      remaining -= take;
      if (remaining == 0) return Error();
      Result<bool> more = fill(conn, buffer);
      if (!more.ok()) return more.error();
      if (!more.value()) return Error("unexpected EOF");
    }
  }
  // No length: the body runs until the server closes the connection.
  for (;;) {
    // The first round hands over the bytes left behind the head, and later rounds hand over each
    // receive. Here the end of the stream is success, unlike in the two framings above.
    if (!keep(buffer)) return refused;
    buffer.clear();
    Result<bool> more = fill(conn, buffer);
    if (!more.ok()) return more.error();
    if (!more.value()) return Error();
  }
}

}  // namespace

std::optional<std::string> ResponseHead::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": fixed positions.
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  // Reads a fixed-width decimal field. Any character that isn't a digit, a blank or sign included,
  // makes the whole date invalid.
  auto number = [&](std::size_t at, std::size_t width) -> std::optional<int> {
    int n = 0;
    for (char c : text.substr(at, width)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  const std::optional<int> day = number(5, 2), year = number(12, 4), hour = number(17, 2),
                           minute = number(20, 2), second = number(23, 2);
  const std::size_t month = kMonths.find(text.substr(8, 3));
  // The month's position must be a multiple of 3: "Nov" is found at 30, but "anF" is found at 1,
  // across two names, and is rejected.
  if (!day || !year || !hour || !minute || !second || month == std::string_view::npos ||
      month % 3 != 0 || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[19] != ':' ||
      text[22] != ':')
    return std::nullopt;
  // Days from the civil date (Howard Hinnant's algorithm), with March as the
  // year's first month so the leap day comes last.
  const int m = static_cast<int>(month / 3) + 1;
  // January and February count as months 10 and 11 of the year before, so February 1994 is
  // computed with y = 1993.
  const int y = *year - (m <= 2 ? 1 : 0);
  const int era = y / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + *day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 06 Nov 1994: era 4, yoe 394, doy 250 and doe 144155 give 584388 + 144155 - 719468 = 9075
  // days. With 08:49:37 added the result is 784111777.
  const std::int64_t days = std::int64_t{era} * 146097 + doe - 719468;
  return days * 86400 + *hour * 3600 + *minute * 60 + *second;
}

std::string FormatRequest(const EngineRequest& request, std::string_view host) {
  std::string out =
      request.method + " " + request.target + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n";
  for (const auto& [k, v] : request.headers) out.append(k).append(": ").append(v).append("\r\n");
  // A body that is present but empty still sends "Content-Length: 0"; without a body the header is
  // left out.
  if (request.body) out += "Content-Length: " + std::to_string(request.body->size()) + "\r\n";
  out += "\r\n";
  if (request.body) out += *request.body;
  return out;
}

Result<ResponseHead> ParseHead(std::string_view head) {
  ResponseHead out;
  std::size_t eol = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, eol);
  // "HTTP/1.1 101 UPGRADED": the version, a space, three digits.
  if (statusLine.size() < 12 || statusLine.substr(0, 5) != "HTTP/" ||
      statusLine.find(' ') == std::string_view::npos) {
    return Error("malformed HTTP response \"" + std::string(statusLine.substr(0, 64)) + "\"");
  }
  // Takes the three characters after the first space. A shorter or partly numeric code stops
  // from_chars before the third one and fails below.
  const std::string_view code = statusLine.substr(statusLine.find(' ') + 1, 3);
  auto [ptr, ec] = std::from_chars(code.data(), code.data() + code.size(), out.status);
  if (ec != std::errc() || ptr != code.data() + 3) {
    return Error("malformed HTTP status code \"" + std::string(code) + "\"");
  }
  while (eol != std::string_view::npos) {
    const std::size_t start = eol + 2;
    eol = head.find("\r\n", start);
    const std::string_view line =
        head.substr(start, eol == std::string_view::npos ? head.npos : eol - start);
    if (line.empty()) break;
    // Only the first colon splits the line, so a value such as "localhost:80" keeps its own.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      return Error("malformed MIME header line: " + std::string(line));
    out.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                             std::string(trim(line.substr(colon + 1))));
  }
  return out;
}

Result<ResponseHead> ReadHead(Connection& conn, std::string& buffer) {
  for (;;) {
    const std::size_t end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The view includes the blank line, which ends ParseHead's loop. It points into buffer, so
      // the head must be parsed into its own strings before the erase.
      Result<ResponseHead> head = ParseHead(std::string_view(buffer).substr(0, end + 4));
      buffer.erase(0, end + 4);
      return head;
    }
    if (buffer.size() > kMaxHead) return Error("malformed HTTP response: head too large");
    Result<bool> more = fill(conn, buffer);
    if (!more.ok()) return more.error();
    // "EOF" means the server closed without sending a byte of this head; "unexpected EOF" means it
    // stopped partway.
    if (!more.value()) return Error(buffer.empty() ? "EOF" : "unexpected EOF");
  }
}

Exchange Http1RoundTrip(Connection& raw, const EngineRequest& request, std::string_view host) {
  IdleLimited conn(raw, request);
  // A failure says whether a limit ran out and, for the idle one, which.
  auto failed = [&](TransportFailure::Kind kind, const Error& err, int status) {
    TransportFailure f{kind, err.message(), true, status};
    f.timed_out = err.code() == ErrorCode::kTimedOut;
    if (conn.idle_expired()) f.cause = "nothing received for " + DurationText(request.idle);
    return f;
  };
  // The header goes on a copy, as the caller's request is const. Asking the server to close lets a
  // body without a length come to its end.
  EngineRequest withClose = request;
  withClose.headers.emplace_back("Connection", "close");
  if (Error err = conn.Send(FormatRequest(withClose, host))) {
    return failed(TransportFailure::Kind::kOther, err, 0);
  }
  std::string buffer;
  Result<ResponseHead> head = ReadHead(conn, buffer);
  // Interim answers (100 Continue) come before the real one.
  while (head.ok() && head.value().status >= 100 && head.value().status < 200 &&
         head.value().status != 101) {
    // The same buffer is passed again, because the real head may have arrived together with the
    // interim one. 101 is left out of the loop: it is a final answer.
    head = ReadHead(conn, buffer);
  }
  if (!head.ok()) return failed(TransportFailure::Kind::kOther, head.error(), 0);

  EngineResponse response;
  response.status = head.value().status;
  response.headers = head.value().headers;
  // These answers carry no body whatever their headers say. Without this test, a 204 with no
  // length would be read until the connection closes.
  const bool noBody = request.method == "HEAD" || response.status == 204 ||
                      response.status == 304 || response.status < 200;
  if (!noBody) {
    BodySink sink(request);
    sink.SetStatus(response.status);
    if (Error err = readBody(conn, buffer, head.value(), sink)) {
      // A failure in the body reports the status already received, while failures before the head
      // is complete report 0.
      return failed(TransportFailure::Kind::kBody, err, response.status);
    }
    response.body = sink.Release();
  }
  return response;
}

}  // namespace brindle::docker
