/*
 * Rebuilds an execution's log from the request bodies a FakeServer recorded, and polls that
 * history until the end marker shows up.
 */
#include "support/received_logs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "net/job.h"

namespace brindle::testing {

std::vector<std::string> ReceivedLogMessages(const FakeServer& server,
                                             const std::string& executionID) {
  std::vector<std::string> out;
  for (const auto& req : server.Requests()) {
    // With exceptions off, a body that is not JSON gives a discarded value, which is_object
    // rejects. The batch is non-const so that looking up an absent key yields null.
    auto batch = nlohmann::json::parse(req.body, nullptr, false);
    if (!batch.is_object() || batch["executionID"] != executionID) continue;
    for (const auto& e : batch["logs"]) out.push_back(e["message"].get<std::string>());
  }
  return out;
}

std::vector<std::string> WaitForEndMarkedLog(const FakeServer& server,
                                             const std::string& executionID,
                                             std::chrono::seconds timeout) {
  const std::string marker(kEndMarker);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<std::string> entries = ReceivedLogMessages(server, executionID);
    // The size check keeps the subtraction below from wrapping on a short message.
    if (!entries.empty() && entries.back().size() >= marker.size() &&
        entries.back().compare(entries.back().size() - marker.size(), marker.size(), marker) == 0) {
      return entries;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "no end-marked entry for " << executionID;
      return entries;
    }
    // A request landing between the read and this count would be missed, so the wait is capped at
    // 200 ms before rereading.
    server.WaitForRequests(server.RequestCount() + 1, std::chrono::milliseconds(200));
  }
}

}  // namespace brindle::testing
