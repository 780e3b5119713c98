// The cleaning of pip-like output, in bytes per second over a 100 MB stream: as
// the executor does it (frames read in chunks, each piece through the stream
// cleaner), and the cleaning steps alone on the whole text.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "docker/clean_logs.h"
#include "docker/frame_decoder.h"

namespace {

std::string frame(const std::string& payload) {
  std::string f(8, '\0');
  f[0] = 1;
  const auto n = static_cast<std::uint32_t>(payload.size());
  f[4] = static_cast<char>(n >> 24);
  f[5] = static_cast<char>(n >> 16);
  f[6] = static_cast<char>(n >> 8);
  f[7] = static_cast<char>(n);
  return f + payload;
}

// What pip prints while installing: collecting lines, progress bars with colour
// codes and box characters, blank lines, carriage returns.
std::string pipLikeChunk(int i) {
  const std::string n = std::to_string(i);
  return "Collecting package-" + n + "==1.0." + n + "\r\n" + "  Downloading package_" + n +
         "-1.0-py3-none-any.whl (1.2 MB)\n" +
         "     \x1b[38;5;70m\xe2\x94\x81\xe2\x94\x81\xe2\x94\x81\xe2\x94\x81\xe2\x94\x81\x1b[0m "
         "\x1b[32m1.2/1.2 MB\x1b[0m \x1b[31m3.4 MB/s\x1b[0m eta \x1b[36m0:00:00\x1b[0m\n" +
         "\n" + "Requirement already satisfied: dep-" + n +
         " in /usr/lib/python3/dist-packages (from package-" + n + ")\n" + "   \t  \n" +
         "Installing collected packages: package-" + n + "\n" + "Successfully installed package-" +
         n + "-1.0." + n + "\n";
}

const std::string& stream100MB() {
  static const std::string s = [] {
    std::string out;
    out.reserve(105 << 20);
    std::string pending;
    for (int i = 0; out.size() < (100u << 20); ++i) {
      pending += pipLikeChunk(i);
      if (pending.size() > 16 * 1024) {
        out += frame(pending);
        pending.clear();
      }
    }
    out += frame(pending);
    return out;
  }();
  return s;
}

class StringReader : public brindle::docker::Reader {
 public:
  explicit StringReader(const std::string& s) : s_(s) {}
  brindle::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Reads the size a socket would hand out at most.
    const std::size_t take = std::min({n, std::size_t{64 * 1024}, s_.size() - pos_});
    std::memcpy(buf, s_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  const std::string& s_;
  std::size_t pos_ = 0;
};

// As the executor cleans an exec's output: the frames read through the frame
// reader, each piece through the stream cleaner, the cleaned text taken away
// after each piece.
void BM_CleanDockerLogs100MB(benchmark::State& state) {
  const std::string& stream = stream100MB();
  std::size_t outSize = 0;
  for (auto _ : state) {
    StringReader reader(stream);
    brindle::docker::FrameReader frames(reader);
    brindle::docker::StreamCleaner cleaner;
    brindle::docker::FrameReader::Piece piece;
    std::string out;
    outSize = 0;
    for (;;) {
      brindle::Result<bool> next = frames.Next(piece);
      if (!next.ok()) state.SkipWithError(next.error().message().c_str());
      if (!next.ok() || !next.value()) break;
      cleaner.Feed(piece.bytes, out);
      outSize += out.size();
      out.clear();
    }
    cleaner.Finish(out);
    outSize += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["out_MB"] = static_cast<double>(outSize) / (1 << 20);
}
BENCHMARK(BM_CleanDockerLogs100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

// The cleaning steps alone on the whole text, in place.
void BM_CleanOutputWhole100MB(benchmark::State& state) {
  const std::string& stream = stream100MB();
  std::string text;
  {
    StringReader reader(stream);
    brindle::docker::OutputBuffer decoded;
    if (brindle::Error err = brindle::docker::DecodeFrames(reader, decoded))
      state.SkipWithError(err.message().c_str());
    text = decoded.view();
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = text;
    state.ResumeTiming();
    benchmark::DoNotOptimize(brindle::docker::CleanInPlace(copy.data(), copy.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CleanOutputWhole100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
