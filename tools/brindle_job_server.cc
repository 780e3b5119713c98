// A local job server for trying the runner out and for the demo and benchmarks.
//
//   brindle_job_server --port N --token T [--jobs-dir DIR] [--exit-when-done N]
//                      [--done-file FILE] [--quiet] [JOB.json ...]
//   brindle_job_server --port N --token T --queue JOB.json ...
//   brindle_job_server --help
//
// Listens on 127.0.0.1 only. Register and unregister need "Bearer T" (401
// otherwise). Jobs come from JSON files (one object or an array of objects; a
// directory's *.json files in name order) or from POST /jobs with the same bearer
// token, and are handed out one per GET /job/fetch_job (404 when none is
// waiting). Every received log line is printed as "[exec-id] line"; the entry
// carrying the end marker closes its execution with "[exec-id] done".
// --done-file appends "exec-id unix-seconds entries" per finished execution, the
// time being when its last batch arrived (before it was parsed).
// --queue posts job files to a server already running on that port, so that a
// machine without an HTTP client program can still hand the runner work.
#include <signal.h>

#include <simdjson.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "httpd/server.h"
#include "net/http_client.h"
#include "net/job.h"
#include "util/mutex.h"

namespace {

using brindle::Mutex;
using brindle::MutexLock;
using brindle::httpd::Reply;
using brindle::httpd::Request;
using nlohmann::json;

// A member as text: strings as they are, anything else in its JSON form.
std::string TextOf(const json& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) return "";
  const json& v = object.at(key);
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Reads a log batch, {"logs":[{"executionID":..,"message":".."},..],..}, with
// simdjson (its DOM parser, which picks the machine's fastest implementation at
// run time), and hands each entry to `take` as views into the parsed document:
// a batch can hold a million lines, its reading competes with the runner for
// the cores, and it is part of every end-to-end figure of the benchmarks.
// Entries whose message is not text are skipped; an execution ID that is not
// text is given in its JSON form. False when the batch is not such an object.
template <typename Take>
bool ReadBatchEntries(std::string& body, Take&& take) {
  namespace dom = simdjson::dom;
  // simdjson reads a few bytes past the end (the server leaves room for them).
  static_assert(brindle::httpd::kBodyPadding >= simdjson::SIMDJSON_PADDING);
  const std::size_t size = body.size();
  body.reserve(size + simdjson::SIMDJSON_PADDING);
  thread_local dom::parser parser;
  dom::object batch;
  if (parser.parse(body.data(), size, false).get(batch)) return false;
  dom::array logs;
  if (batch["logs"].get(logs)) return false;
  // A batch is taken whole or not at all.
  for (dom::element item : logs) {
    if (!item.is_object()) return false;
  }
  std::string minified;
  for (dom::element item : logs) {
    const dom::object entry = item.get_object().value_unsafe();
    std::string_view id, message;
    bool has_message = false;
    for (dom::key_value_pair field : entry) {
      std::string_view text;
      const bool is_text = field.value.get(text) == simdjson::SUCCESS;
      if (field.key == "message" && is_text) {
        message = text;
        has_message = true;
      } else if (field.key == "executionID") {
        if (!is_text) text = minified = simdjson::minify(field.value);
        id = text;
      }
    }
    if (has_message) take(id, message);
  }
  return true;
}

struct Options {
  int port = 0;
  std::string token;
  std::vector<std::string> jobFiles;
  long exitWhenDone = 0;
  std::string doneFile;
  bool quiet = false;
  bool queue = false;  // post the job files to a running server, then exit
};

// The name it was started by: the package installs it as brindle-job-server.
std::string g_program = "brindle_job_server";

std::string UsageText() {
  const std::string indent(std::string("usage: ").size() + g_program.size() + 1, ' ');
  return "usage: " + g_program + " --port N --token T [--jobs-dir DIR] [--exit-when-done N]\n" +
         indent + "[--done-file FILE] [--quiet] [JOB.json ...]\n       " + g_program +
         " --port N --token T --queue JOB.json ...\n";
}

constexpr const char* kHelp =
    "A local job server for trying the brindle runner out. It listens on 127.0.0.1,\n"
    "hands out the queued jobs one per fetch, and prints every log line it receives.\n"
    "\n"
    "Options:\n"
    "  --port N             the port to listen on (0: a free one; the server prints its URL)\n"
    "  --token T            the bearer token every request must carry (required)\n"
    "  --jobs-dir DIR       queue every *.json file of DIR, in name order\n"
    "  --exit-when-done N   exit once N executions have sent their last log line\n"
    "  --done-file FILE     append \"execution-id unix-seconds entries\" per finished execution\n"
    "  --quiet              print no log lines\n"
    "  --queue              queue the JOB.json files on the server already running on\n"
    "                       --port with --token, then exit\n"
    "  -h, --help           print this help\n"
    "\n"
    "A job file holds one job object or an array of them:\n"
    "  {\"id\": \"job-1\", \"script\": \"print('hello')\", \"dependency\": [], \"env_vars\": {}}\n"
    "\n"
    "Register a runner with it:  brindle register --server-url URL --token T\n";

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n%s", g_program.c_str(), why.c_str(), UsageText().c_str());
  std::exit(2);
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  bool haveToken = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--port") {
      o.port = std::atoi(value().c_str());
    } else if (a == "--token") {
      o.token = value();
      haveToken = true;
    } else if (a == "--jobs-dir") {
      std::vector<std::string> found;
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(value(), ec)) {
        if (e.path().extension() == ".json") found.push_back(e.path().string());
      }
      if (ec) Usage("cannot read the jobs directory: " + ec.message());
      std::sort(found.begin(), found.end());
      o.jobFiles.insert(o.jobFiles.end(), found.begin(), found.end());
    } else if (a == "--exit-when-done") {
      o.exitWhenDone = std::atol(value().c_str());
    } else if (a == "--done-file") {
      o.doneFile = value();
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--queue") {
      o.queue = true;
    } else if (a == "--help" || a == "-h") {
      std::printf("%s\n%s", UsageText().c_str(), kHelp);
      std::exit(0);
    } else if (!a.empty() && a[0] == '-') {
      Usage("unknown option " + a);
    } else {
      o.jobFiles.push_back(a);
    }
  }
  if (!haveToken) Usage("--token is required");
  if (o.port < 0 || o.port > 65535) Usage("bad --port");
  if (o.queue && (o.port == 0 || o.jobFiles.empty()))
    Usage("--queue needs the running server's --port and at least one job file");
  return o;
}

class JobServer {
 public:
  explicit JobServer(Options options)
      : options_(std::move(options)), batch_worker_([this] { ProcessBatches(); }) {}
  ~JobServer() {
    {
      MutexLock lock(batch_mu_);
      closing_ = true;
    }
    batch_cv_.notify_all();
    batch_worker_.join();
  }
  JobServer(const JobServer&) = delete;
  JobServer& operator=(const JobServer&) = delete;

  // Queues one job object or an array of them; the count, or -1 when not jobs.
  int Enqueue(const json& doc) {
    std::vector<json> jobs;
    if (doc.is_object()) jobs.push_back(doc);
    if (doc.is_array()) jobs.assign(doc.begin(), doc.end());
    if (jobs.empty() ||
        !std::all_of(jobs.begin(), jobs.end(), [](const json& j) { return j.is_object(); })) {
      return -1;
    }
    MutexLock lock(mu_);
    for (json& job : jobs) {
      if (!job.contains("id")) job["id"] = "job-" + std::to_string(++unnamed_);
      queue_.push_back(job.dump());
    }
    return static_cast<int>(jobs.size());
  }

  Reply Handle(Request& req) {
    const auto received = std::chrono::system_clock::now();
    std::string path = req.target.substr(0, req.target.find('?'));
    path.erase(
        std::unique(path.begin(), path.end(), [](char a, char b) { return a == '/' && b == '/'; }),
        path.end());
    if (req.Header("Authorization").value_or("") != "Bearer " + options_.token)
      return Reply::Status(401);

    if (req.method == "POST" &&
        (path == "/runner/register_runner" || path == "/runner/unregister_runner")) {
      const std::string id = TextOf(json::parse(req.body, nullptr, false), "id");
      Print(std::string(path == "/runner/register_runner" ? "runner registered: "
                                                          : "runner unregistered: ") +
            id);
      return Reply::Status(200);
    }
    if (req.method == "GET" && path == "/job/fetch_job") {
      std::string job;
      {
        MutexLock lock(mu_);
        if (queue_.empty()) return Reply::Status(404);
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      Print("job handed out: " + TextOf(json::parse(job, nullptr, false), "id"));
      return Reply{200, job, {{"Content-Type", "application/json"}}};
    }
    if (req.method == "POST" && path == "/job/logs") return Logs(std::move(req.body), received);
    if (req.method == "POST" && path == "/jobs") {
      int n = Enqueue(json::parse(req.body, nullptr, false));
      if (n < 0) return Reply::Status(400, "expected a job object or an array of them\n");
      return Reply{
          200, "{\"queued\":" + std::to_string(n) + "}", {{"Content-Type", "application/json"}}};
    }
    return Reply::Status(404);
  }

  // Blocks until --exit-when-done executions have finished (never when unset).
  void WaitUntilDone(const std::function<bool()>& interrupted) {
    MutexLock lock(mu_);
    while (!interrupted() && !(options_.exitWhenDone > 0 && done_ >= options_.exitWhenDone)) {
      cv_.wait_for(lock.native(), std::chrono::milliseconds(200));
    }
  }

  void Wake() { cv_.notify_all(); }

 private:
  // A batch is answered as soon as it has arrived and read afterwards, in arrival
  // order, by one worker: the runner waits for this answer before it goes on
  // logging, and a batch can take longer to read than to send.
  Reply Logs(std::string body, std::chrono::system_clock::time_point received) {
    {
      MutexLock lock(batch_mu_);
      batches_.push_back({std::move(body), received});
    }
    batch_cv_.notify_one();
    return Reply::Status(200);
  }

  void ProcessBatches() {
    MutexLock lock(batch_mu_);
    for (;;) {
      batch_cv_.wait(lock.native(), [&] {
        batch_mu_.AssertHeld();
        return closing_ || !batches_.empty();
      });
      if (batches_.empty()) return;  // closing with nothing left
      Batch batch = std::move(batches_.front());
      batches_.pop_front();
      lock.Unlock();
      ReadBatch(batch.body, batch.received);
      lock.Lock();
    }
  }

  void ReadBatch(std::string& body, std::chrono::system_clock::time_point received) {
    std::string out;
    std::vector<std::string> finished;
    bool read;
    {
      MutexLock lock(mu_);
      // A batch's entries are one execution's, as a rule: its count is looked
      // up once.
      std::map<std::string, long, std::less<>>::iterator counted = entries_.end();
      read = ReadBatchEntries(body, [&](std::string_view id, std::string_view message) {
        mu_.AssertHeld();
        if (counted == entries_.end() || counted->first != id)
          counted = entries_.try_emplace(std::string(id), 0).first;
        ++counted->second;
        const bool last = message.ends_with(brindle::kEndMarker);
        if (last) message.remove_suffix(brindle::kEndMarker.size());
        if (!options_.quiet || last) {
          out.append("[").append(id).append("] ").append(message).append("\n");
        }
        if (last) {
          out.append("[").append(id).append("] done\n");
          finished.push_back(std::string(id) + " " + FormatTime(received) + " " +
                             std::to_string(counted->second));
          entries_.erase(counted);
          counted = entries_.end();
          ++done_;
        }
      });
    }
    if (!read) {
      std::fprintf(stderr, "%s: ignored a malformed log batch of %zu bytes\n", g_program.c_str(),
                   body.size());
    }
    if (!out.empty()) Print(out, false);
    if (!finished.empty()) {
      if (!options_.doneFile.empty()) {
        std::ofstream f(options_.doneFile, std::ios::app);
        for (const auto& line : finished) f << line << "\n";
      }
      cv_.notify_all();
    }
  }

  static std::string FormatTime(std::chrono::system_clock::time_point t) {
    const double secs = std::chrono::duration<double>(t.time_since_epoch()).count();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", secs);
    return buf;
  }

  void Print(const std::string& text, bool newline = true) {
    std::lock_guard lock(print_mu_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (newline) std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  Options options_;
  Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  std::map<std::string, long, std::less<>> entries_ GUARDED_BY(mu_);  // per running execution
  long done_ GUARDED_BY(mu_) = 0;
  long unnamed_ GUARDED_BY(mu_) = 0;
  std::mutex print_mu_;

  struct Batch {
    std::string body;
    std::chrono::system_clock::time_point received;
  };
  Mutex batch_mu_;
  std::condition_variable batch_cv_;
  std::deque<Batch> batches_ GUARDED_BY(batch_mu_);
  bool closing_ GUARDED_BY(batch_mu_) = false;
  std::thread batch_worker_;  // last: starts once everything above exists
};

// Reads a whole file; false when it cannot be read.
bool ReadWhole(const std::string& file, std::string* text) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  *text = buf.str();
  return static_cast<bool>(in);
}

// --queue: each file posted to the running server's /jobs.
int QueueFiles(const Options& options) {
  const brindle::http::HttpClient client;
  for (const std::string& file : options.jobFiles) {
    brindle::http::Request request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(options.port) + "/jobs";
    request.headers = {{"Authorization", "Bearer " + options.token},
                       {"Content-Type", "application/json"}};
    std::string body;
    if (!ReadWhole(file, &body)) {
      std::fprintf(stderr, "%s: cannot read %s\n", g_program.c_str(), file.c_str());
      return 2;
    }
    request.body = std::move(body);
    request.timeout = std::chrono::seconds(10);
    request.read_body = true;
    brindle::http::Outcome outcome = client.Send(request);
    if (auto* failure = std::get_if<brindle::http::Failure>(&outcome)) {
      std::fprintf(stderr, "%s: %s: %s\n", g_program.c_str(), file.c_str(),
                   failure->message.c_str());
      return 1;
    }
    const auto& response = std::get<brindle::http::Response>(outcome);
    if (response.status != 200) {
      std::fprintf(stderr, "%s: %s: the server answered %ld %s", g_program.c_str(), file.c_str(),
                   response.status, response.body.c_str());
      if (response.status == 401) std::fprintf(stderr, "(is the token the server's?)\n");
      return 1;
    }
    std::printf("%s: %s\n", file.c_str(), response.body.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 0 && argv[0] != nullptr && *argv[0] != '\0')
    g_program = std::filesystem::path(argv[0]).filename().string();
  Options options = ParseArgs(argc, argv);
  if (options.queue) return QueueFiles(options);
  JobServer jobs(options);
  for (const std::string& file : options.jobFiles) {
    std::string text;
    if (!ReadWhole(file, &text) || jobs.Enqueue(json::parse(text, nullptr, false)) < 0) {
      std::fprintf(stderr, "%s: %s holds no job\n", g_program.c_str(), file.c_str());
      return 2;
    }
  }

  // Signals are taken by one thread so the others never see them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // inherited by the server's threads
  auto server =
      brindle::httpd::Server::Start(options.port, [&](Request& req) { return jobs.Handle(req); });
  if (!server.ok()) {
    std::fprintf(stderr, "%s: %s\n", g_program.c_str(), server.error().message().c_str());
    return 2;
  }
  std::atomic<bool> interrupted{false};
  std::thread signal_thread([&] {
    int sig;
    sigwait(&stop_signals, &sig);
    interrupted = true;
    jobs.Wake();
  });
  std::printf("listening on http://127.0.0.1:%d\n", server.value()->port());
  std::fflush(stdout);

  jobs.WaitUntilDone([&] { return interrupted.load(); });
  server.value()->Stop();
  // The signal thread waits for a signal that may never come: send it one.
  // sigwait takes it, so nothing is terminated.
  // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread)
  pthread_kill(signal_thread.native_handle(), SIGTERM);
  signal_thread.join();
  return 0;
}
