#include "docker/engine_client.h"

#include <nlohmann/json.hpp>

#include <cstring>

#include "docker/http1.h"
#include "util/cancellation.h"
#include "util/http_status.h"
#include "util/strings.h"

namespace brindle::docker {
namespace {

using nlohmann::json;

// Bodies may carry job text (environment values): never throw on odd bytes.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Parsing is told not to throw: a malformed body gives a discarded value, which is no object and
// so falls through to the error. A missing, non-string or empty Id ends there too, so a caller
// that gets an id can put it in a path.
Result<std::string> idFrom(const std::string& body) {
  const json j = json::parse(body, nullptr, false);
  if (j.is_object()) {
    const auto it = j.find("Id");
    if (it != j.end() && it->is_string() && !it->get<std::string>().empty())
      return it->get<std::string>();
  }
  // Only the first 200 bytes are quoted, which keeps a huge answer out of the message.
  return Error("invalid answer from the engine: no Id in \"" +
               std::string(TrimSpace(body.substr(0, 200))) + "\"");
}

// HTTP/1.1 requires a Host header even where the endpoint is not TCP, so those requests carry a
// fixed name.
std::string hostHeader(const ClientSettings& s) {
  return s.protocol == ClientSettings::Protocol::kTcp ? s.address : "localhost";
}

}  // namespace

ExecAttachment::ExecAttachment(std::unique_ptr<Connection> conn, std::string buffered)
    : conn_(std::move(conn)), buffered_(std::move(buffered)) {}

// Hands out the bytes that came with the upgrade answer before it touches the connection, which
// keeps the stream in order. One call takes from one source only, so it may return less than n:
// with 10 bytes buffered and n = 4, calls give 4, 4 and 2, and the next one receives from the
// connection.
Result<std::size_t> ExecAttachment::Read(char* buf, std::size_t n) {
  if (offset_ < buffered_.size()) {
    const std::size_t take = std::min(n, buffered_.size() - offset_);
    std::memcpy(buf, buffered_.data() + offset_, take);
    offset_ += take;
    if (offset_ == buffered_.size()) {
      buffered_.clear();
      offset_ = 0;
    }
    return take;
  }
  // Reached only once the buffer is drained. Close drops the connection but not the buffer, so
  // leftover bytes can still be read after it.
  if (!conn_) return Error("read on closed connection");
  return conn_->Recv(buf, n);
}

EngineClient::EngineClient(ClientSettings settings, std::unique_ptr<Transport> transport,
                           EngineLimits limits)
    : settings_(std::move(settings)), transport_(std::move(transport)), limits_(limits) {}

Result<std::shared_ptr<EngineClient>> EngineClient::Make(ClientSettings settings,
                                                         EngineLimits limits) {
  // The transport is built while settings still holds its values; they are moved into the client
  // only afterwards.
  Result<std::unique_ptr<Transport>> transport =
      settings.protocol == ClientSettings::Protocol::kNpipe ? NewPipeTransport(settings)
                                                            : NewCurlTransport(settings);
  if (!transport.ok()) return transport.error();
  return std::make_shared<EngineClient>(std::move(settings), std::move(transport).value(), limits);
}

// An empty body has nothing to quote, so the text names the status and the URL instead. Otherwise
// the "message" of a JSON object is used, or the whole trimmed body when there is none:
// {"message":"no such thing\n"} becomes "Error response from daemon: no such thing".
std::string EngineClient::StatusError(int status, const std::string& body,
                                      const std::string& target) const {
  if (body.empty()) {
    return "request returned " + std::string(HttpReasonPhrase(status)) +
           " for API route and version " + settings_.RequestURL(target) +
           ", check if the server supports the requested API version";
  }
  std::string message;
  const json j = json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("message") && j["message"].is_string()) {
    message = std::string(TrimSpace(j["message"].get<std::string>()));
  } else {
    message = std::string(TrimSpace(body));
  }
  return "Error response from daemon: " + message;
}

// A failed connect names the configured host and leaves the cause out; kOther leaves the switch
// and shares the general text at the end.
std::string EngineClient::TransportError(const TransportFailure& failure) const {
  switch (failure.kind) {
    case TransportFailure::Kind::kConnect:
      return "Cannot connect to the Docker daemon at " + settings_.host +
             ". Is the docker daemon running?";
    case TransportFailure::Kind::kCanceled:
      return "context canceled";
    case TransportFailure::Kind::kBody:
      return "error reading response body: " + failure.cause;
    case TransportFailure::Kind::kOther:
      break;
  }
  return "error during connect: " + failure.cause;
}

// Leaves failures in the Call rather than returning early with an Error, so callers can still see
// the status beside the text. The status is copied from a transport failure too, which lets a
// check for 404 work there as well.
EngineClient::Call EngineClient::send(const EngineRequest& request) const {
  Call call;
  Exchange ex = transport_->RoundTrip(request);
  if (auto* f = std::get_if<TransportFailure>(&ex)) {
    call.status = f->status;
    // Only requests under the request limit have a deadline to run out.
    if (f->timed_out && f->connected)
      f->cause = "no answer within " + DurationText(limits_.request);
    call.err = Error(TransportError(*f));
    return call;
  }
  auto& response = std::get<EngineResponse>(ex);
  call.status = response.status;
  call.body = std::move(response.body);
  // A Date that cannot be parsed counts as none and leaves 0.
  if (std::optional<std::string> date = response.Header("Date"))
    call.date = ParseHttpDate(*date).value_or(0);
  // Statuses from 300 to 399 pass as success. Start and stop depend on this, as the engine answers
  // 304 when the container is already in the wanted state.
  if (call.status < 200 || call.status >= 400)
    call.err = Error(StatusError(call.status, call.body, request.target));
  return call;
}

// The deadline is a fixed point in time taken here, so build the request just before it is sent.
// Without `limited` the deadline keeps its default, which suits calls that may last as long as a
// job.
EngineRequest EngineClient::request(std::string method, const std::string& target,
                                    bool limited) const {
  EngineRequest r;
  r.method = std::move(method);
  r.target = settings_.VersionedPath(target);
  r.body_limit = limits_.answer;
  if (limited) r.deadline = Steady::now() + limits_.request;
  return r;
}

EngineRequest EngineClient::jsonRequest(std::string method, const std::string& target,
                                        std::string body) const {
  EngineRequest r = request(std::move(method), target, true);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

Error EngineClient::Ping(std::chrono::milliseconds limit, std::string* apiVersion) const {
  EngineRequest head;
  head.method = "HEAD";
  head.target = settings_.UnversionedPath("/_ping");
  head.deadline = Steady::now() + limit;
  head.body_limit = limits_.answer;
  // An engine that took the connection and let the limit run out is named as
  // such, with the limit; libcurl's own text would count what was left of it.
  auto failed = [&](const TransportFailure& f) {
    if (f.timed_out && f.connected) {
      return Error("no answer to the ping within " + DurationText(limit));
    }
    return Error(TransportError(f));
  };
  Exchange ex = transport_->RoundTrip(head);
  const auto* failure = std::get_if<TransportFailure>(&ex);
  // A HEAD that used up the limit leaves the GET none: it would fail before it
  // connects and name a silent engine as one that is not there.
  if (failure != nullptr && (!failure->connected || failure->timed_out)) return failed(*failure);
  const auto* response = std::get_if<EngineResponse>(&ex);
  if (response == nullptr || (response->status != 200 && response->status != 500)) {
    EngineRequest get = head;
    get.method = "GET";
    ex = transport_->RoundTrip(get);
    failure = std::get_if<TransportFailure>(&ex);
    if (failure != nullptr) return failed(*failure);
    response = std::get_if<EngineResponse>(&ex);
  }
  if (response->status >= 200 && response->status < 400) {
    if (apiVersion != nullptr) *apiVersion = response->Header("API-Version").value_or("");
    return Error();
  }
  return Error(StatusError(response->status, response->body, head.target));
}

// A 404 gets its own error code but keeps its text, because runDockerJob pulls the image on
// kNotFound and gives up on any other error.
Error EngineClient::ImageInspect(const std::string& name, const CancellationSignal* cancel) const {
  EngineRequest r = request("GET", "/images/" + EscapePath(name) + "/json", true);
  r.cancel = cancel;
  Call call = send(r);
  if (call.err && call.status == 404) return Error(ErrorCode::kNotFound, call.err.message());
  return call.err;
}

EngineClient::PullOutcome EngineClient::ImagePull(const ImageReference& ref,
                                                  const CancellationSignal* cancel) const {
  EngineRequest r = request("POST",
                            "/images/create?fromImage=" + EscapeQuery(ref.FamiliarName()) +
                                "&tag=" + EscapeQuery(ref.PullTag()),
                            false);
  r.headers.emplace_back("X-Registry-Auth", "");
  r.cancel = cancel;
  // The progress messages are read to the end but neither interpreted nor
  // held; a failed status needs the body for its message. A pull may take long,
  // but not in silence.
  r.stream = true;
  r.idle = limits_.pull_idle;
  Exchange ex = transport_->RoundTrip(r);
  PullOutcome out;
  if (auto* f = std::get_if<TransportFailure>(&ex)) {
    // The engine had accepted the pull and the stream broke later, so this is a read error.
    // runDockerJob words it differently from a refused pull.
    if (f->kind == TransportFailure::Kind::kBody && f->status >= 200 && f->status < 400) {
      out.read = Error(f->cause);
    } else if (f->timed_out) {
      out.request = Error(f->cause);  // silent before its answer's head
    } else {
      out.request = Error(TransportError(*f));
    }
    return out;
  }
  const auto& response = std::get<EngineResponse>(ex);
  if (response.status < 200 || response.status >= 400) {
    out.request = Error(StatusError(response.status, response.body, r.target));
  }
  return out;
}

Result<std::string> EngineClient::ContainerCreate(const ContainerConfig& config,
                                                  const CancellationSignal* cancel) const {
  json hostConfig = {{"Binds", config.binds}};
  const ContainerLimits& limits = config.limits;
  // Zero leaves the keys out, so the engine applies its defaults. MemorySwap is the total of
  // memory and swap: 536870912 in both allows 512 MiB of memory and no swap on top.
  if (limits.memory != 0) {
    hostConfig["Memory"] = limits.memory;
    hostConfig["MemorySwap"] = limits.memory;
  }
  if (limits.nano_cpus != 0) hostConfig["NanoCpus"] = limits.nano_cpus;
  if (limits.pids != 0) hostConfig["PidsLimit"] = limits.pids;
  if (!limits.network.empty()) hostConfig["NetworkMode"] = limits.network;
  json body = {{"Image", config.image},
               {"Cmd", config.cmd},
               {"Env", config.env},
               {"HostConfig", std::move(hostConfig)}};
  EngineRequest r = jsonRequest("POST", "/containers/create", dump(body));
  r.cancel = cancel;
  Call call = send(r);
  if (call.err) return call.err;
  return idFrom(call.body);
}

Error EngineClient::ContainerStart(const std::string& id) const {
  return send(request("POST", "/containers/" + EscapePath(id) + "/start", true)).err;
}

// Has no deadline, so only the engine's answer, a broken connection or `abandon` ends it. A
// container that has already stopped is answered at once. The body, which carries the container's
// exit status, is dropped.
Error EngineClient::ContainerWait(const std::string& id, const CancellationSignal* abandon) const {
  EngineRequest r =
      request("POST", "/containers/" + EscapePath(id) + "/wait?condition=not-running", false);
  r.cancel = abandon;
  return send(r).err;
}

// Stopping a container that is not running succeeds, through the 304 that send lets pass.
Error EngineClient::ContainerStop(const std::string& id) const {
  return send(request("POST", "/containers/" + EscapePath(id) + "/stop?t=0", true)).err;
}

// Removing by force also ends a running container, so no stop is needed first. The separate code
// for 404 lets a caller tell "already gone" from a real failure.
Error EngineClient::ContainerRemove(const std::string& id) const {
  Call call = send(request("DELETE", "/containers/" + EscapePath(id) + "?force=1", true));
  if (call.err && call.status == 404) return Error(ErrorCode::kNotFound, call.err.message());
  return call.err;
}

// `engineTime` is written once the status is good but before the id is checked, so it may be set
// even when the result is an error. On a failed call it stays untouched.
Result<std::string> EngineClient::ExecCreate(const std::string& containerID,
                                             const std::vector<std::string>& cmd,
                                             const CancellationSignal* cancel,
                                             std::int64_t* engineTime) const {
  json body = {{"AttachStdout", true}, {"AttachStderr", true}, {"Cmd", cmd}};
  EngineRequest r =
      jsonRequest("POST", "/containers/" + EscapePath(containerID) + "/exec", dump(body));
  r.cancel = cancel;
  Call call = send(r);
  if (call.err) return call.err;
  if (engineTime != nullptr) *engineTime = call.date;
  return idFrom(call.body);
}

Result<ExecState> EngineClient::ExecInspect(const std::string& execID,
                                            std::int64_t* engineTime) const {
  Call call = send(request("GET", "/exec/" + EscapePath(execID) + "/json", true));
  if (call.err) return call.err;
  if (engineTime != nullptr) *engineTime = call.date;
  const json j = json::parse(call.body, nullptr, false);
  // Both fields must be there with the right types. Anything else becomes an error, as a default
  // exit code of 0 would read as success.
  if (j.is_object()) {
    const auto running = j.find("Running");
    const auto code = j.find("ExitCode");
    if (running != j.end() && running->is_boolean() && code != j.end() &&
        code->is_number_integer()) {
      return ExecState{running->get<bool>(), code->get<int>()};
    }
  }
  return Error("invalid answer from the engine: no exit code in \"" +
               std::string(TrimSpace(call.body.substr(0, 200))) + "\"");
}

// The engine keeps the answer open until its clock reaches `until`, and send reads it whole under
// the request limit. An `until` further ahead than that limit (60 s by default) therefore ends in
// a timeout, not a count.
Result<int> EngineClient::OomEvents(const std::string& containerID, std::int64_t since,
                                    std::int64_t until) const {
  const json filters = {{"container", {containerID}}, {"event", {"oom"}}};
  Call call =
      send(request("GET",
                   "/events?since=" + std::to_string(since) + "&until=" + std::to_string(until) +
                       "&filters=" + EscapeQuery(dump(filters)),
                   true));
  if (call.err) return call.err;
  // One JSON object per event; the filter lets only the out-of-memory ones through.
  int count = 0;
  // Walks the body by views into call.body, without copying lines. Blank lines are skipped and a
  // last line without a newline still counts: "a\n\nb" gives 2, as the first and third pieces
  // count and the missing newline then ends the loop.
  for (std::string_view rest = call.body; !rest.empty();) {
    const std::size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    if (!TrimSpace(line).empty()) ++count;
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 1);
  }
  return count;
}

Error EngineClient::NetworkInspect(const std::string& name) const {
  Call call = send(request("GET", "/networks/" + EscapePath(name), true));
  if (call.err && call.status == 404) return Error(ErrorCode::kNotFound, call.err.message());
  return call.err;
}

// A missing or non-integer NCPU is an error rather than 0, which a caller could take for a real
// number of CPUs.
Result<int> EngineClient::EngineCpus() const {
  Call call = send(request("GET", "/info", true));
  if (call.err) return call.err;
  const json j = json::parse(call.body, nullptr, false);
  if (j.is_object()) {
    const auto it = j.find("NCPU");
    if (it != j.end() && it->is_number_integer()) return it->get<int>();
  }
  return Error("invalid answer from the engine: no NCPU in its information");
}

// Writes the request by hand on a dialed connection, because after the upgrade that same
// connection carries the exec's output. `cancel` counts only until the answer's head is read. On
// every early return the connection is closed, as `conn` still owns it.
Result<std::unique_ptr<ExecAttachment>> EngineClient::ExecStartAttached(
    const std::string& execID, const CancellationSignal* cancel) const {
  Dialed dialed = transport_->Dial(Steady::time_point::max(), cancel);
  if (auto* f = std::get_if<TransportFailure>(&dialed)) return Error(TransportError(*f));
  std::unique_ptr<Connection> conn = std::move(std::get<std::unique_ptr<Connection>>(dialed));
  conn->SetLimits(Steady::time_point::max(), cancel);

  EngineRequest r = jsonRequest("POST", "/exec/" + EscapePath(execID) + "/start",
                                dump({{"Detach", false}, {"Tty", false}}));
  r.headers.emplace_back("Connection", "Upgrade");
  r.headers.emplace_back("Upgrade", "tcp");
  if (Error err = conn->Send(FormatRequest(r, hostHeader(settings_)))) {
    return Error(TransportError({TransportFailure::Kind::kOther, err.message(), true, 0}));
  }
  // ReadHead may receive more than the head. Those extra bytes are the start of the output and
  // must go on to the attachment, or the stream would begin in the middle of a frame.
  std::string buffered;
  Result<ResponseHead> head = ReadHead(*conn, buffered);
  if (!head.ok())
    return Error(TransportError({TransportFailure::Kind::kOther, head.error().message(), true, 0}));
  // Only 101 says that the protocol was switched, so even a 200 is refused here.
  if (head.value().status != 101) {
    return Error("unable to upgrade to tcp, received " + std::to_string(head.value().status));
  }
  // The output is read to its end whatever happens to the execution.
  conn->SetLimits(Steady::time_point::max(), nullptr);
  return std::make_unique<ExecAttachment>(std::move(conn), std::move(buffered));
}

}  // namespace brindle::docker
