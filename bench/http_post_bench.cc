// Small posts one after another from one thread to a local fake job server, on
// the thread's reused connection, as a job's flusher sends its batches: the cost
// of one exchange of the HTTP client. The "connections" counter stays at 1 while
// the connection is reused.
#include <benchmark/benchmark.h>

#include <string>

#include "net/http_client.h"
#include "support/fake_server.h"

namespace {

void BM_PostOnReusedConnection(benchmark::State& state) {
  brindle::testing::FakeServer server;
  server.On("POST", "/job/logs", brindle::testing::Reply::Status(200));
  server.KeepNoHistory();
  const brindle::http::HttpClient client;
  brindle::http::Request request;
  request.method = "POST";
  request.url = server.url() + "/job/logs";
  request.headers = {{"Authorization", "Bearer bench-token"}, {"Content-Type", "application/json"}};
  request.body = std::string(static_cast<std::size_t>(state.range(0)), 'x');
  request.timeout = std::chrono::seconds(20);
  for (auto _ : state) {
    const brindle::http::Outcome outcome = client.Send(request);
    const auto* response = std::get_if<brindle::http::Response>(&outcome);
    if (response == nullptr || response->status != 200) {
      state.SkipWithError("a post failed");
      break;
    }
  }
  state.counters["connections"] = static_cast<double>(server.ConnectionCount());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostOnReusedConnection)->Arg(200)->Arg(64 << 10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
