// Lines per second through addLog and flushLogs to a local fake job server, with
// one and with 50 executions logging at once. Each execution has one producer
// (its output reader) and its own flusher thread ticking, as the execution frame
// runs them; the tick is 100 ms instead of 1 s so that a run of a few seconds
// still holds many posts and the lock contention between them shows. The
// producer adds `batch` lines at a time: 1, line by line (as the docker
// handler's line logger), or 900, the lines of a 64 KiB read (as the venv
// handler's output reader).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/store.h"
#include "net/json_writer.h"
#include "server/log_pipeline.h"
#include "server/server_api.h"
#include "support/fake_server.h"

namespace {

using brindle::ConfigStore;
using brindle::LogBufferManager;

constexpr auto kTick = std::chrono::milliseconds(100);

void BM_LogPipeline(benchmark::State& state) {
  const int executions = static_cast<int>(state.range(0));
  const int lines = static_cast<int>(state.range(1));  // per execution and iteration
  const int batch = static_cast<int>(state.range(2));
  brindle::testing::FakeServer server;
  server.On("POST", "/job/logs", brindle::testing::Reply::Status(200));
  // The server's copy of every body it received is the harness's cost, not the runner's.
  server.KeepNoHistory();
  ConfigStore config;
  config.set("server-url", server.url());
  config.set("token", "bench-token");
  const brindle::http::HttpClient http;
  const brindle::JobServerClient client(http, config);
  LogBufferManager manager([&](const std::string& id, std::string& body, std::size_t) {
    return client.sendBatchLogsToServer(id, body).post;
  });  // the program's sender
  const std::string line(72, 'x');

  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::vector<std::thread> threads;
    for (int e = 0; e < executions; ++e) {
      const std::string id = "bench-exec-" + std::to_string(e);
      threads.emplace_back([&, id] {  // the flusher: a tick, or the final flush
        std::unique_lock<std::mutex> lock(mu);
        while (!cv.wait_for(lock, kTick, [&] { return stop; })) {
          lock.unlock();
          manager.flushLogs(id);
          lock.lock();
        }
        lock.unlock();
        manager.flushLogs(id);
      });
    }
    std::vector<std::thread> producers;
    for (int e = 0; e < executions; ++e) {
      const std::string id = "bench-exec-" + std::to_string(e);
      producers.emplace_back([&, id] {
        const std::vector<std::string_view> read(static_cast<std::size_t>(batch), line);
        for (int i = 0; i < lines - 1; i += batch) {
          if (batch == 1) {
            manager.addLog(id, line, false);
          } else {
            manager.addLogs(id, std::span(read).first(std::min(batch, lines - 1 - i)));
          }
        }
        manager.addLog(id, "Script execution completed successfully", true);
      });
    }
    for (auto& t : producers) t.join();
    {
      std::lock_guard<std::mutex> lock(mu);
      stop = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
  }
  const double total = static_cast<double>(state.iterations()) * executions * lines;
  state.counters["lines_per_s"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_LogPipeline)
    ->ArgNames({"executions", "lines", "batch"})
    ->Args({1, 200000, 1})
    ->Args({50, 4000, 1})
    ->Args({1, 200000, 900})
    ->Args({50, 4000, 900})
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The batch body is encoded as lines are added, on the producer's thread, so
// its speed bounds how fast a reader hands lines on.
void BM_EncodeBatch(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 0; i < state.range(0); ++i) lines.push_back("line " + std::to_string(i));
  const brindle::json::BatchBuilder builder("3f2b8c1e-5d4a-4e7b-9c0d-1a2b3c4d5e6f");
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body;
    builder.Open(body);
    bool first = true;
    for (const std::string& line : lines) {
      builder.Add(body, first, line);
      first = false;
    }
    brindle::json::BatchBuilder::Close(body);
    bytes += body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_EncodeBatch)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
