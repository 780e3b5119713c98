// Reading back what a fake job server received as log batches. Test helpers;
// call them from one thread at a time per server.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/fake_server.h"

namespace brindle::testing {

// The messages of every batch posted for the execution, in arrival order.
std::vector<std::string> ReceivedLogMessages(const FakeServer& server,
                                             const std::string& executionID);

// Waits until the execution's last received message carries the end marker and
// returns all its messages; adds a test failure after the timeout.
std::vector<std::string> WaitForEndMarkedLog(
    const FakeServer& server, const std::string& executionID,
    std::chrono::seconds timeout = std::chrono::seconds(60));

}  // namespace brindle::testing
