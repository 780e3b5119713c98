// A console or a server connection whose reader has gone must not end the
// program: a write to it fails with an error the writer handles (the console
// writer drops the line), instead of raising SIGPIPE, whose default action kills
// the process. An ignored signal stays ignored across exec, so whatever spawns a
// child gives it the default action back.
//
// Threads: call once at program start, on the main flow, before any thread.
#pragma once

namespace brindle::platform {

// POSIX: SIGPIPE ignored process-wide. Windows has no such signal.
void IgnoreBrokenPipe();

}  // namespace brindle::platform
