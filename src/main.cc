#include "cmd/commands.h"

int main(int argc, char** argv) {
  brindle::cmd::Execute(argc, argv);
  return 0;
}
