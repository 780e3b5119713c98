// What of a job's output reaches the server: its secrets masked and its output
// limited, through the real pipeline (a venv job in its frame, the log
// pipeline, a fake job server). Each case is a script that prints what the
// table names.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/store.h"
#include "job/log_limit.h"
#include "runner/runner.h"
#include "support/fake_server.h"
#include "support/fast_python.h"
#include "support/received_logs.h"
#include "support/run_binary.h"
#include "venv/handler.h"

namespace brindle {
namespace {

using Strings = std::vector<std::string>;
const std::string kMarker(kEndMarker);

// What the frame tells the metrics about the output rules' work.
struct ShapingRecord final : job::OutcomeObserver {
  void ExecutionClosed(const std::string&, job::Outcome) override { ++closed; }
  void OutputShaped(bool limit_reached, std::uint64_t bytes_omitted,
                    std::uint64_t values_masked) override {
    reached = limit_reached;
    omitted = bytes_omitted;
    masked = values_masked;
  }
  int closed = 0;
  bool reached = false;
  std::uint64_t omitted = 0, masked = 0;
};

class OutputRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteFastPython(bin_.path());
    server_.On("POST", "/job/logs", testing::Reply::Status(200));
    config_.set("server-url", server_.url());
    config_.set("token", "tok");
    config_.set("pythonexecutable", bin_.Join("python"));
    options_.base_dir = work_.path();
  }

  // The entries the server got for the job, after the three the venv executor
  // always adds first and before the end-marked one.
  Strings Run(const std::string& id, const std::string& script,
              const std::map<std::string, std::string>& env, const job::OutputRules& rules,
              job::OutcomeObserver* observer = nullptr) {
    VenvHandler handler(config_, options_);
    job::ExecutionCancel never;
    RunJob(runtime_, handler, Job{id, "", std::nullopt, env, script}, never, observer, rules);
    Strings all = testing::WaitForEndMarkedLog(server_, id);
    EXPECT_GE(all.size(), 4u) << ::testing::PrintToString(all);
    if (all.size() < 4) return all;
    EXPECT_EQ(all.back(), "Script execution completed successfully" + kMarker);
    Strings out;
    for (const std::string& m : all) {
      if (m.rfind("Creating ", 0) == 0 || m.rfind("Setting environment variables", 0) == 0 ||
          m == "Executing Script..." || m.ends_with(kMarker))
        continue;
      out.push_back(m);
    }
    return out;
  }

  testing::TempDir bin_, work_;
  testing::FakeServer server_;
  VenvOptions options_;
  ConfigStore config_;
  Runtime runtime_{config_};  // last: its threads use the members above
};

TEST_F(OutputRulesTest, SecretsAreMaskedInEveryFormTheOutputShowsThem) {
  const std::string secret = "hunter2-correct-horse";  // 21 bytes: base64 forms too
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string script;  // prints the lines
    Strings expected;
  } cases[] = {
      {"plain, and the name matched ignoring case",
       {{"db_password", secret}},
       "import os\nprint('pw=' + os.environ['db_password'])\n",
       {"pw=[MASKED]"}},
      {"split across two writes with a pause between",
       {{"API_TOKEN", secret}},
       "import os, sys, time\nv = os.environ['API_TOKEN']\n"
       "sys.stdout.write('x' + v[:7]); sys.stdout.flush(); time.sleep(0.2)\n"
       "sys.stdout.write(v[7:] + 'y\\n')\n",
       {"x[MASKED]y"}},
      {"each line of a multi-line value",
       {{"MY_PRIVATE_KEY", "-----BEGIN KEY-----\nabcdefghijkl\n-----END KEY-----"}},
       "import os\nprint(os.environ['MY_PRIVATE_KEY'])\n",
       {"[MASKED]", "[MASKED]", "[MASKED]"}},
      {"JSON-escaped",
       {{"A_SECRET", "quote\"back\\slash"}},
       "import os, json\nprint(json.dumps({'s': os.environ['A_SECRET']}))\n",
       {"{\"s\": \"[MASKED]\"}"}},
      {"percent-encoded",
       {{"A_SECRET", "p@ss word/&"}},
       "import os, urllib.parse\n"
       "print('https://u:' + urllib.parse.quote(os.environ['A_SECRET'], safe='') + '@h')\n",
       {"https://u:[MASKED]@h"}},
      {"base64 at each of the three offsets",
       {{"A_SECRET", secret}},
       "import os, base64\nv = os.environ['A_SECRET'].encode()\n"
       "for pad in (b'', b'a', b'ab'):\n"
       "    print(base64.b64encode(pad + v).decode())\n",
       // The characters that padding decides stay: they tell nothing of the value.
       {"[MASKED]", "YW[MASKED]Q==", "YWJ[MASKED]U="}},
      {"too short: not masked, and one entry names it",
       {{"SHORT_TOKEN", "abc"}},
       "import os\nprint('t=' + os.environ['SHORT_TOKEN'])\n",
       {"Not masked, shorter than 6 bytes: SHORT_TOKEN", "t=abc"}},
      {"overlapping values become one mask",
       {{"A_SECRET", "abcdefgh"}, {"B_SECRET", "efghijkl"}},
       "print('<abcdefghijkl>')\n",
       {"<[MASKED]>"}},
      {"a value that is a prefix of another",
       {{"A_SECRET", "prefix-1"}, {"B_SECRET", "prefix-1-and-more"}},
       "print('[prefix-1-and-more] [prefix-1]')\n",
       {"[[MASKED]] [[MASKED]]"}},
      {"a variable no pattern names stays as it is",
       {{"PLAIN", "visible-value"}},
       "import os\nprint(os.environ['PLAIN'])\n",
       {"visible-value"}},
  };
  job::OutputRules rules;
  rules.mask_patterns = {"*_PASSWORD", "*_TOKEN", "*_SECRET", "*_PRIVATE_KEY"};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShapingRecord record;
    EXPECT_EQ(Run("mask-" + std::to_string(++n), c.script, c.env, rules, &record), c.expected);
    // The metrics learn how many values were masked: at least one for each mask
    // shown (overlapping values may make one), none where nothing was.
    std::size_t shown = 0;
    for (const std::string& line : c.expected) {
      for (auto at = line.find("[MASKED]"); at != std::string::npos;
           at = line.find("[MASKED]", at + 1))
        ++shown;
    }
    EXPECT_EQ(record.closed, 1);
    if (shown == 0) {
      EXPECT_EQ(record.masked, 0u);
    } else {
      EXPECT_GE(record.masked, shown);
    }
    EXPECT_FALSE(record.reached);
  }
}

// Past the limit the job runs on; the server gets the head, one notice, then
// at the end the omitted count and the tail, before the end-marked entry.
TEST_F(OutputRulesTest, TheLogLimitSendsTheHeadANoticeAndTheTail) {
  // 3,000 lines of 1,000 bytes (1,001 counted each) against a 1 MiB limit.
  const std::string script =
      "for i in range(3000):\n"
      "    print('%04d' % i + 'x' * 996)\n";
  job::OutputRules rules;
  rules.limit = 1 << 20;
  rules.limit_text = "1 MiB";
  ShapingRecord record;
  const Strings out = Run("limited", script, {}, rules, &record);
  ASSERT_GT(out.size(), 3u);
  EXPECT_TRUE(record.reached);
  EXPECT_EQ(record.masked, 0u);
  std::size_t i = 0;
  while (i < out.size() && out[i].size() == 1000) ++i;
  ASSERT_EQ(i, 1047u) << "1,047 whole lines fit in 1 MiB";
  EXPECT_EQ(out[i].size() + 1, 1048576u - 1047u * 1001u)
      << "the crossing line, cut where it and its line end reach the limit";
  EXPECT_EQ(out[i + 1], job::LogLimiter::NoticeText("1 MiB"));
  EXPECT_EQ(out[i + 2].rfind("... ", 0), 0u) << out[i + 2];
  EXPECT_NE(out[i + 2].find(" lines ("), std::string::npos) << out[i + 2];
  EXPECT_EQ(out.back(), "2999" + std::string(996, 'x')) << "the tail ends with the last line";
  // The metrics learn the output bytes never sent: all printed, less the head,
  // the crossing line's sent part and the tail (line ends not counted).
  std::uint64_t tail_lines = 0;
  for (std::size_t k = out.size(); k-- > 0 && out[k].size() == 1000;) ++tail_lines;
  EXPECT_EQ(record.omitted, 3000u * 1000u - 1047u * 1000u - out[i].size() - tail_lines * 1000u);
}

}  // namespace
}  // namespace brindle
