#include "cmd/commands.h"
#include "platform/memory.h"

int main(int argc, char** argv) {
  // Before any thread: glibc fixes its arena limit when it first needs one.
  brindle::platform::BoundHeap();
  brindle::cmd::Execute(argc, argv);
  return 0;
}
