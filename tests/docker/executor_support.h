// Helpers shared by the executor tests: a report that records what an execution
// says, and the gate for tests that need the real engine.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "docker/executor.h"

namespace brindle::docker::testing {

// Records every report as "status: ...", "STATUS: ..." (final), "log: ..." and
// "LAST: ..." (end-marked).
class RecordingReport : public ExecutionReport {
 public:
  void Status(const std::string& message, bool final) override {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back((final ? "STATUS: " : "status: ") + message);
  }
  void Add(std::string message) override {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back("log: " + message);
  }
  void Output(std::string line) override { Add(std::move(line)); }
  void Close(job::Outcome outcome, std::string message) override {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back("LAST: " + message);
    outcomes_.push_back(outcome);
  }
  std::vector<job::Outcome> Outcomes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return outcomes_;
  }
  std::vector<std::string> Entries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
  std::vector<job::Outcome> outcomes_;
};

// The reason the real-engine tests cannot run here, or "" when they can.
inline std::string RealEngineSkipReason() {
  if (const char* skip = std::getenv("BRINDLE_DOCKER_SKIP"); skip != nullptr && *skip != '\0')
    return skip;
  if (std::getenv("BRINDLE_TEST_IMAGE") == nullptr) {
    return "BRINDLE_TEST_IMAGE not set (source scripts/docker-test-env.sh first)";
  }
  return "";
}

}  // namespace brindle::docker::testing
