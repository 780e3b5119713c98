/*
 * Checks how raw setting values become typed ones. The first tests feed the single parsers with
 * values of different kinds, since a setting may arrive as a number, boolean or list from a file
 * but as plain text from the environment. The RunnerSettingsTest cases then put values into a
 * ConfigStore or the environment and read them all at once with ReadRunnerSettings, which adds the
 * limits and the rules between keys. The last test checks the key table that the fixture itself
 * relies on to clear the environment.
 */
#include "config/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/env.h"

namespace brindle {
namespace {

using config::Value;
using std::chrono::seconds;

// In the duration form the units must run from large to small, each used at most once: "1m30s" is
// 60 + 30 = 90, while "1s30m" and "1m1m" are refused. A float passes only if it is whole. The
// upper limit comes from counting nanoseconds in 64 bits, which leaves room for 9,223,372,036
// whole seconds, so 2562048h, or 9,223,372,800 seconds, is too much.
TEST(SettingsFormsTest, SecondsTakeWholeSecondsAndTheRunnersDurationForm) {
  struct Case {
    Value value;
    std::optional<std::int64_t> seconds;  // nullopt: refused
  } cases[] = {
      {Value::Int(90), 90},
      {Value::Text("90"), 90},
      {Value::Text("0"), 0},
      {Value::Text("5s"), 5},
      {Value::Text("1m30s"), 90},
      {Value::Text("1h0m0s"), 3600},
      {Value::Text("2h"), 7200},
      {Value::Text("10m"), 600},
      {Value::Float(30.0), 30},
      {Value::Int(9'223'372'036), 9'223'372'036},
      {Value::Float(1.5), std::nullopt},
      {Value::Text("1.5"), std::nullopt},
      {Value::Int(-5), std::nullopt},
      {Value::Text("-5"), std::nullopt},
      {Value::Text("abc"), std::nullopt},
      {Value::Text(""), std::nullopt},
      {Value::Text("5x"), std::nullopt},
      {Value::Text("1s30m"), std::nullopt},  // units out of order
      {Value::Text("1m1m"), std::nullopt},
      {Value::Text("m"), std::nullopt},
      {Value::Text(" 5"), std::nullopt},
      {Value::Text("12345678901234567890"), std::nullopt},
      {Value::Int(9'223'372'037), std::nullopt},  // beyond a nanosecond count
      {Value::Text("2562048h"), std::nullopt},
      {Value::Bool(true), std::nullopt},
      {Value::OfList({Value::Int(1)}), std::nullopt},
  };
  for (const Case& c : cases) {
    // The trace names the failing row, which the assertions below would not show.
    SCOPED_TRACE(settings::ShowValue(c.value));
    Result<seconds> got = settings::ParseSeconds(c.value);
    // This must stop the test on a mismatch, because the lines below read a value that exists only
    // on success. The message is fetched only on failure for the same reason.
    ASSERT_EQ(got.ok(), c.seconds.has_value()) << (got.ok() ? "" : got.error().message());
    if (c.seconds) {
      EXPECT_EQ(got.value(), seconds(*c.seconds));
    }
  }
}

// A count is a plain whole number: unlike a duration or a size it takes no unit, so "10m" is
// refused. The twenty nines exceed the largest unsigned 64-bit value, about 1.8 * 10^19, and must
// be refused, not wrapped around.
TEST(SettingsFormsTest, CountsAndBooleans) {
  EXPECT_EQ(settings::ParseCount(Value::Text("3")).value(), 3u);
  EXPECT_EQ(settings::ParseCount(Value::Int(0)).value(), 0u);
  for (const Value& bad : {Value::Text("10m"), Value::Int(-1), Value::Text(""),
                           Value::Text("99999999999999999999"), Value::Float(2.5)}) {
    EXPECT_FALSE(settings::ParseCount(bad).ok()) << settings::ShowValue(bad);
  }
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_TRUE(settings::ParseBool(Value::Text(yes)).value()) << yes;
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_FALSE(settings::ParseBool(Value::Text(no)).value()) << no;
  EXPECT_TRUE(settings::ParseBool(Value::Bool(true)).value());
  // The match is exact: "true " fails because surrounding blanks are not trimmed, and "2" fails
  // although it is not zero. A refused word is an error and never counts as false.
  for (const char* bad : {"yes", "no", "on", "", "true ", "2"})
    EXPECT_FALSE(settings::ParseBool(Value::Text(bad)).ok()) << bad;
}

// Suffixes are powers of 1024 in either letter case, so 16m is 16 * 2^20 = 16777216 bytes. The
// text shown back keeps the user's number and unit: 2048kib is stored as 2 MiB worth of bytes but
// reads "2048 KiB". The limit is the 64-bit byte count: 17179869183 is 2^34 - 1, and that many GiB
// still fit, whereas 2^34 GiB would be exactly 2^64. A form such as "16mb" is refused outright and
// not read as 16m.
TEST(SettingsFormsTest, BytesTakeBinarySuffixesAndKeepTheUsersNumber) {
  struct Case {
    Value value;
    std::optional<std::uint64_t> bytes;  // nullopt: refused
    std::string text;                    // or the error
  } cases[] = {
      {Value::Text("16m"), 16ull << 20, "16 MiB"},
      {Value::Text("16M"), 16ull << 20, "16 MiB"},
      {Value::Text("16MiB"), 16ull << 20, "16 MiB"},
      {Value::Text("512k"), 512ull << 10, "512 KiB"},
      {Value::Text("2048kib"), 2ull << 20, "2048 KiB"},
      {Value::Text("1g"), 1ull << 30, "1 GiB"},
      {Value::Text("64GiB"), 64ull << 30, "64 GiB"},
      {Value::Text("1000"), 1000, "1000 bytes"},
      {Value::Text("1"), 1, "1 byte"},
      {Value::Text("0"), 0, "0 bytes"},
      {Value::Text("0m"), 0, "0 MiB"},
      {Value::Int(1048576), 1048576, "1048576 bytes"},
      {Value::Float(4096.0), 4096, "4096 bytes"},
      {Value::Text("17179869183g"), 17179869183ull << 30, "17179869183 GiB"},
      {Value::Text("17179869184g"), std::nullopt, "too large"},
      {Value::Text("99999999999999999999"), std::nullopt, "too large"},
      {Value::Text(""), std::nullopt, "empty"},
      {Value::Text("-1m"), std::nullopt, "negative"},
      {Value::Int(-1), std::nullopt, "negative"},
      {Value::Text("16mb"), std::nullopt, "not a size such as 1048576, 512k, 16m or 1g"},
      {Value::Text("16 m"), std::nullopt, "not a size such as 1048576, 512k, 16m or 1g"},
      {Value::Text("1.5m"), std::nullopt, "not a size such as 1048576, 512k, 16m or 1g"},
      {Value::Text("m"), std::nullopt, "not a size such as 1048576, 512k, 16m or 1g"},
      {Value::Text("+5"), std::nullopt, "not a size such as 1048576, 512k, 16m or 1g"},
      {Value::Text("16t"), std::nullopt, "not a size such as 1048576, 512k, 16m or 1g"},
      {Value::Float(1.5), std::nullopt, "not a size such as 1048576, 512k, 16m or 1g"},
      {Value::Bool(true), std::nullopt, "not a size such as 1048576, 512k, 16m or 1g"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(settings::ShowValue(c.value));
    Result<settings::ByteSize> got = settings::ParseBytes(c.value);
    ASSERT_EQ(got.ok(), c.bytes.has_value())
        << (got.ok() ? got.value().text : got.error().message());
    // A refused value is checked by its exact reason, since too large, empty, negative and
    // malformed are separate messages.
    if (c.bytes) {
      EXPECT_EQ(got.value().bytes, *c.bytes);
      EXPECT_EQ(got.value().text, c.text);
    } else {
      EXPECT_EQ(got.error().message(), c.text);
    }
  }
}

// Text is split at the commas, blanks around each name are trimmed and empty pieces are dropped.
// So " , " gives an empty list and no error, and a trailing comma does no harm. Items of a real
// list are trimmed in the same way but must be text: a number in the list refuses the whole value.
TEST(SettingsFormsTest, NameListsFromAListOrCommaSeparatedText) {
  using Names = std::vector<std::string>;
  struct Case {
    Value value;
    std::optional<Names> names;  // nullopt: refused
  } cases[] = {
      {Value::Text("*_TOKEN,*_SECRET, DB_PASSWORD ,"), Names{"*_TOKEN", "*_SECRET", "DB_PASSWORD"}},
      {Value::Text("ONE"), Names{"ONE"}},
      {Value::Text(" , "), Names{}},
      {Value::OfList({Value::Text("*_TOKEN"), Value::Text(" A ")}), Names{"*_TOKEN", "A"}},
      {Value::OfList({}), Names{}},
      {Value::OfList({Value::Int(1)}), std::nullopt},
      {Value::Int(1), std::nullopt},
      {Value::OfMap({}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(settings::ShowValue(c.value));
    Result<Names> got = settings::ParseNameList(c.value);
    ASSERT_EQ(got.ok(), c.names.has_value());
    if (c.names) {
      EXPECT_EQ(got.value(), *c.names);
    } else {
      // The same message covers a wrong item inside a list and a value that is no list at all.
      EXPECT_EQ(got.error().message(), "not a list of names");
    }
  }
}

// CPUs are counted in billionths, so "1.5" becomes 1,500,000,000 and text may carry up to nine
// decimals; "1.0000000001" has ten. Zero is accepted, but a value between zero and 0.01 is not.
// "2000000" would be 2 * 10^15, which still fits in 64 bits, so its refusal shows a limit set well
// below overflow. Exponents are refused in text.
TEST(SettingsFormsTest, CpusAndNetworks) {
  struct CpuCase {
    Value value;
    std::optional<std::int64_t> nanos;  // nullopt: refused
  } cpus[] = {
      {Value::Text("1.5"), 1'500'000'000},
      {Value::Text("0.1"), 100'000'000},
      {Value::Text("0.01"), 10'000'000},
      {Value::Text(".5"), 500'000'000},
      {Value::Text("2"), 2'000'000'000},
      {Value::Text("0"), 0},
      {Value::Int(3), 3'000'000'000},
      {Value::Float(0.25), 250'000'000},
      {Value::Text("0.001"), std::nullopt},  // below the engine's step
      {Value::Float(0.001), std::nullopt},
      {Value::Text("1."), std::nullopt},
      {Value::Text("1.2.3"), std::nullopt},
      {Value::Text("1.0000000001"), std::nullopt},
      {Value::Text("-1"), std::nullopt},
      {Value::Text("1e3"), std::nullopt},
      {Value::Text("2000000"), std::nullopt},
      {Value::Text(""), std::nullopt},
      {Value::Text("."), std::nullopt},
      {Value::Bool(true), std::nullopt},
  };
  for (const CpuCase& c : cpus) {
    SCOPED_TRACE(settings::ShowValue(c.value));
    Result<std::int64_t> got = settings::ParseNanoCpus(c.value);
    ASSERT_EQ(got.ok(), c.nanos.has_value()) << (got.ok() ? "" : got.error().message());
    if (c.nanos) {
      EXPECT_EQ(got.value(), *c.nanos);
    }
  }
  // An accepted network name comes back unchanged.
  for (const char* good : {"none", "bridge", "jobs-net", "a.b_c-1"})
    EXPECT_EQ(settings::ParseDockerNetwork(Value::Text(good)).value(), good);
  // The two special modes "host" and "container:" are refused, and so are names with a slash, a
  // leading dash or a space, and values that are not text.
  for (const Value& bad : {Value::Text("host"), Value::Text("container:abc"),
                           Value::Text("../x"), Value::Text("-x"), Value::Text(""),
                           Value::Text("a b"), Value::Int(1)}) {
    EXPECT_FALSE(settings::ParseDockerNetwork(bad).ok()) << settings::ShowValue(bad);
  }
}

// The keys start-runner reads, from the file and from the environment: absent
// keeps the defaults, a value of the wrong form is one error naming the key and
// the value.
class RunnerSettingsTest : public ::testing::Test {
 protected:
  RunnerSettingsTest() {
    // Taking the names from the key table means that a key added there is cleared here too.
    // Without this, a variable in the tester's shell would pass for a configured value.
    for (const settings::KeyDoc& key : settings::Keys())
      env_.Set(settings::EnvName(key.key), std::nullopt);
    store_.AutomaticEnv();
  }
  testing::ScopedEnvChanges env_;
  ConfigStore store_;
};

TEST_F(RunnerSettingsTest, AbsentKeysKeepEveryDefault) {
  Result<settings::RunnerSettings> read = settings::ReadRunnerSettings(store_);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read.value().shutdown_timeout, seconds(0));
  EXPECT_EQ(read.value().job_timeout, seconds(0));
  EXPECT_EQ(read.value().max_concurrent_jobs, 0u);
  EXPECT_FALSE(read.value().venv_template);
  EXPECT_FALSE(read.value().venv_sandbox);
  // The network is the one switch that is on by default; the other booleans start as false.
  EXPECT_TRUE(read.value().venv_network);
  EXPECT_EQ(read.value().console_format, console::Format::kText);
  EXPECT_EQ(read.value().docker_memory, 0u);
  EXPECT_EQ(read.value().docker_nano_cpus, 0);
  EXPECT_EQ(read.value().docker_pids_limit, 0u);
  EXPECT_EQ(read.value().docker_network, "");
  EXPECT_FALSE(read.value().docker_live_output);
}

// Each message has the form: key, quoted value, reason. A value with no plain text is described
// instead, as in "(a list)", and a null leaves the value out, which sets it apart from the empty
// text shown as "". Some rows have a valid form and fail on a later rule: "4m" is a proper size,
// but it lies below the 6m minimum, which ReadRunnerSettings applies and ParseBytes does not.
TEST_F(RunnerSettingsTest, BadValuesNameTheKeyAndTheValue) {
  struct Case {
    std::string_view key;
    Value value;
    // Variables carry only text, so such a row goes through ShowValue and loses its type on the
    // way; a row set in the store keeps its type.
    bool environment;  // set as the environment variable's text
    std::string error;
  } cases[] = {
      {settings::kJobTimeout, Value::Text("5x"), false,
       "invalid value for job_timeout: \"5x\": not whole seconds or a duration such as 1m30s"},
      {settings::kJobTimeout, Value::Float(1.5), false,
       "invalid value for job_timeout: \"1.5\": not whole seconds or a duration such as 1m30s"},
      {settings::kShutdownTimeout, Value::Text("-5"), true,
       "invalid value for shutdown_timeout: \"-5\": negative"},
      {settings::kShutdownTimeout, Value::OfList({Value::Int(1)}), false,
       "invalid value for shutdown_timeout: \"(a list)\": not whole seconds or a duration such as "
       "1m30s"},
      {settings::kMaxConcurrentJobs, Value::Text("10m"), true,
       "invalid value for max_concurrent_jobs: \"10m\": not a whole number"},
      {settings::kMaxConcurrentJobs, Value::Text("12345678901234567890"), false,
       "invalid value for max_concurrent_jobs: \"12345678901234567890\": too large"},
      {settings::kMaxConcurrentJobs, Value::Text(""), false,
       "invalid value for max_concurrent_jobs: \"\": empty"},
      {settings::kVenvTemplate, Value::Text("yes"), true,
       "invalid value for venv_template: \"yes\": not true or false"},
      {settings::kVenvTemplate, Value::Null(), false, "invalid value for venv_template: empty"},
      {settings::kVenvSandbox, Value::Text("on"), true,
       "invalid value for venv_sandbox: \"on\": not true or false"},
      {settings::kVenvNetwork, Value::Text("off"), true,
       "invalid value for venv_network: \"off\": not none or host"},
      // The network can only be taken away inside the sandbox.
      {settings::kVenvNetwork, Value::Text("none"), false,
       "invalid value for venv_network: \"none\": needs venv_sandbox set to true"},
      {settings::kConsoleFormat, Value::Text("JSON"), true,
       "invalid value for console_format: \"JSON\": not text or json"},
      {settings::kConsoleFormat, Value::Text(""), false,
       "invalid value for console_format: \"\": not text or json"},
      {settings::kConsoleFormat, Value::Bool(true), false,
       "invalid value for console_format: \"true\": not text or json"},
      {settings::kDockerMemory, Value::Text("512x"), true,
       "invalid value for docker_memory: \"512x\": not a size such as 1048576, 512k, 16m or 1g"},
      {settings::kDockerMemory, Value::Text("4m"), false,
       "invalid value for docker_memory: \"4m\": below the engine's minimum of 6m"},
      {settings::kDockerCpus, Value::Text("0.001"), true,
       "invalid value for docker_cpus: \"0.001\": below 0.01"},
      {settings::kDockerPidsLimit, Value::Text("-5"), true,
       "invalid value for docker_pids_limit: \"-5\": negative"},
      {settings::kDockerNetwork, Value::Text("host"), true,
       "invalid value for docker_network: \"host\": the host's network is refused: a job would "
       "reach every service of the host"},
      {settings::kDockerLiveOutput, Value::Text("on"), true,
       "invalid value for docker_live_output: \"on\": not true or false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.error);
    // The store must be emptied for each row, or the bad value of an earlier row could be the one
    // reported. Reading the environment is switched on again after that.
    store_.Reset();
    store_.AutomaticEnv();
    // Declared inside the loop so that a variable set for one row does not last into the next.
    testing::ScopedEnvChanges env;
    if (c.environment) {
      env.Set(settings::EnvName(c.key), settings::ShowValue(c.value));
    } else {
      store_.SetForTesting(c.key, c.value);
    }
    Result<settings::RunnerSettings> read = settings::ReadRunnerSettings(store_);
    // Stops here if the bad value was accepted, since there would be no error to read.
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), c.error);
  }
}

// Mixes both sources in one read, to show that they are merged before the rules are applied.
TEST_F(RunnerSettingsTest, GoodValuesFromTheFileAndTheEnvironment) {
  testing::ScopedEnvChanges env;
  env.Set("JOB_TIMEOUT", "1m30s");
  env.Set("VENV_TEMPLATE", "true");
  // "none" is accepted here only because venv_sandbox is set to true on the next line, and it does
  // not matter that one comes from a variable and the other from the store.
  env.Set("VENV_NETWORK", "none");
  store_.SetForTesting(settings::kVenvSandbox, Value::Bool(true));
  env.Set("CONSOLE_FORMAT", "json");
  store_.SetForTesting(settings::kShutdownTimeout, Value::Int(30));
  // A quoted number in a file arrives as text and must still be read as a count.
  store_.SetForTesting(settings::kMaxConcurrentJobs, Value::Text("4"));
  Result<settings::RunnerSettings> read = settings::ReadRunnerSettings(store_);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read.value().job_timeout, seconds(90));
  EXPECT_EQ(read.value().shutdown_timeout, seconds(30));
  EXPECT_EQ(read.value().max_concurrent_jobs, 4u);
  EXPECT_TRUE(read.value().venv_template);
  EXPECT_TRUE(read.value().venv_sandbox);
  // The words "none" and "host" end up as a boolean, with false for "none".
  EXPECT_FALSE(read.value().venv_network);
  EXPECT_EQ(read.value().console_format, console::Format::kJson);
}

// A size, a float, a whole number and a name are set side by side, so each Docker key is seen to
// reach its own field.
TEST_F(RunnerSettingsTest, DockerKeysFromTheFileAndTheEnvironment) {
  testing::ScopedEnvChanges env;
  env.Set("DOCKER_MEMORY", "512m");
  env.Set("DOCKER_LIVE_OUTPUT", "true");
  store_.SetForTesting(settings::kDockerCpus, Value::Float(1.5));
  store_.SetForTesting(settings::kDockerPidsLimit, Value::Int(64));
  store_.SetForTesting(settings::kDockerNetwork, Value::Text("none"));
  Result<settings::RunnerSettings> read = settings::ReadRunnerSettings(store_);
  ASSERT_TRUE(read.ok()) << read.error().message();
  // 512 * 2^20 is 536,870,912 bytes.
  EXPECT_EQ(read.value().docker_memory, std::uint64_t{512} << 20);
  // The setting as the user wrote it is kept beside the byte count, not the "512 MiB" form that
  // ParseBytes makes.
  EXPECT_EQ(read.value().docker_memory_text, "512m");
  // 1.5 CPUs in billionths; the float from the file gives the same result as the text "1.5".
  EXPECT_EQ(read.value().docker_nano_cpus, 1'500'000'000);
  EXPECT_EQ(read.value().docker_pids_limit, 64u);
  EXPECT_EQ(read.value().docker_network, "none");
  EXPECT_TRUE(read.value().docker_live_output);
}

TEST(SettingsKeysTest, EveryKeyIsDocumentedOnce) {
  std::set<std::string> seen;
  for (const settings::KeyDoc& key : settings::Keys()) {
    // insert reports false in second if the key was already there, so a key listed twice fails.
    EXPECT_TRUE(seen.insert(std::string(key.key)).second) << key.key;
    // Every row of the table must fill in all four descriptive fields, so a key with no default
    // must still say so in words.
    EXPECT_FALSE(key.form.empty() || key.default_text.empty() || key.read.empty() ||
                 key.summary.empty())
        << key.key;
  }
}

}  // namespace
}  // namespace brindle
