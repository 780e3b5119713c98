// What masking and the log limit cost per output line: short (about 50-byte)
// log lines through a matcher of 20 masked values (each with its forms), of no
// values, and through nothing at all; the same with a secret in every line; the
// matcher's build, once per job; a stream in 64 KiB reads; and the log limiter
// before and after its limit. The runner's CPU per line of a 1M-line job is about
// 0.44 us, so masking 20 values must stay well under 0.09 us a line.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "job/log_limit.h"
#include "job/masker.h"
#include "job/secrets.h"

namespace {

using brindle::job::SecretMatcher;

// Values shaped like the secrets jobs carry: tokens, keys, passwords, a URL
// with its password, a connection string.
std::map<std::string, std::string> Env(int count) {
  std::mt19937 random(42);
  const auto pick = [&](std::string_view alphabet, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[random() % alphabet.size()];
    return s;
  };
  constexpr std::string_view kAlnum =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr std::string_view kBase64 =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  constexpr std::string_view kPassword =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%^&*-_";
  std::map<std::string, std::string> env;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 5) {
      case 0:
        env["SERVICE" + n + "_TOKEN"] = "ghp_" + pick(kAlnum, 36);
        break;
      case 1:
        env["AWS" + n + "_SECRET_KEY"] = pick(kBase64, 40);
        break;
      case 2:
        env["DB" + n + "_PASSWORD"] = pick(kPassword, 16);
        break;
      case 3:
        env["STRIPE" + n + "_API_KEY"] = "sk_live_" + pick(kAlnum, 24);
        break;
      default:
        env["PG" + n + "_CONNECTION_STRING"] =
            "postgres://app:" + pick(kPassword, 12) + "@db" + n + ".internal:5432/app";
    }
  }
  return env;
}

const std::vector<std::string> kPatterns = {"*_TOKEN",       "*_SECRET",           "*_PASSWORD",
                                            "*_PRIVATE_KEY", "*_ACCESS_KEY",       "*_SECRET_KEY",
                                            "*_API_KEY",     "*_CONNECTION_STRING"};

SecretMatcher Matcher(int values) {
  return SecretMatcher(brindle::job::CollectSecrets(kPatterns, Env(values)).forms);
}

// 1024 different lines of 45 to 55 bytes, as a job logs them.
std::vector<std::string> Lines(const std::string& secret = "") {
  std::vector<std::string> lines;
  std::mt19937 random(1);
  static const char* kWords[] = {"INFO",   "step",  "processed", "item",  "batch", "ok",
                                 "loaded", "rows",  "from",      "cache", "took",  "ms",
                                 "worker", "queue", "retry",     "done",  "DEBUG"};
  for (int i = 0; i < 1024; ++i) {
    std::string line = "2024-05-01 12:" + std::to_string(10 + i % 50) + ":07";
    if (!secret.empty()) line += " " + secret;
    while (line.size() < 45) {
      line += ' ';
      line += kWords[random() % std::size(kWords)];
      line += ' ' + std::to_string(random() % 10000);
    }
    lines.push_back(secret.empty() ? line.substr(0, 55) : line);
  }
  return lines;
}

void BM_NoMasking(benchmark::State& state) {
  const std::vector<std::string> lines = Lines();
  std::size_t i = 0;
  for (auto _ : state) {
    std::string_view line = lines[i++ & 1023];
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NoMasking);

// Per line, as the log masks whole entries; range(0) values.
void BM_MaskLine(benchmark::State& state) {
  const SecretMatcher matcher = Matcher(static_cast<int>(state.range(0)));
  const std::vector<std::string> lines = Lines();
  std::string scratch;
  std::size_t i = 0;
  for (auto _ : state) {
    const SecretMatcher::Masked masked = matcher.Mask(lines[i++ & 1023], scratch);
    benchmark::DoNotOptimize(masked.text.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MaskLine)->Arg(0)->Arg(20)->Arg(100);

// Every line holds a secret: the slow path.
void BM_MaskLineWithSecret(benchmark::State& state) {
  const SecretMatcher matcher = Matcher(20);
  const std::vector<std::string> lines = Lines(Env(20).begin()->second);
  std::string scratch;
  std::size_t i = 0;
  for (auto _ : state) {
    const SecretMatcher::Masked masked = matcher.Mask(lines[i++ & 1023], scratch);
    if (masked.count == 0) state.SkipWithError("not masked");
    benchmark::DoNotOptimize(masked.text.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MaskLineWithSecret);

void BM_BuildMatcher(benchmark::State& state) {
  const std::map<std::string, std::string> env = Env(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const SecretMatcher matcher(brindle::job::CollectSecrets(kPatterns, env).forms);
    benchmark::DoNotOptimize(matcher.longest());
  }
}
BENCHMARK(BM_BuildMatcher)->Arg(20)->Arg(100);

// Bytes per second through a stream fed 64 KiB reads.
void BM_MaskStream(benchmark::State& state) {
  const SecretMatcher matcher = Matcher(20);
  std::string text;
  for (const std::string& line : Lines()) text += line + "\n";
  while (text.size() < (64u << 10)) text += text;
  text.resize(64u << 10);
  brindle::job::MaskStream stream(matcher);
  std::string out;
  for (auto _ : state) {
    out.clear();
    stream.Feed(text, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MaskStream);

// Per line: under the limit (counted and passed on), and past it (into the ring).
void BM_LimitLine(benchmark::State& state) {
  const bool past = state.range(0) != 0;
  const std::vector<std::string> lines = Lines();
  std::size_t sent = 0;
  brindle::job::LogLimiter limiter([&](std::string_view m) { sent += m.size(); },
                                   past ? 1 : std::uint64_t{1} << 62, "limit");
  std::size_t i = 0;
  for (auto _ : state) limiter.Line(lines[i++ & 1023]);
  benchmark::DoNotOptimize(sent);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LimitLine)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
