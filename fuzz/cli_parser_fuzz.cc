// Fuzzes the command-line run: the input is split at NUL bytes into words and
// run through a tree shaped like the program's (persistent and local text flags,
// argument rules, a command without handler, a hidden one, the automatic help and
// completion commands), then handed to the completion engine. Handlers and the
// hook do nothing and all console output is discarded, so no run touches files
// or ends the process.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/completion.h"
#include "util/console.h"

namespace {

using brindle::cli::Command;

std::unique_ptr<Command> BuildTree(std::string* config) {
  auto noop = [](Command&, const brindle::cli::Args&) {};
  auto root = std::make_unique<Command>("prog", "Short", "Long help.");
  root->AddPersistentFlag("config", "config file", config);
  auto reg = std::make_unique<Command>("register", "Register");
  reg->AddFlag("server-url", "Server Url");
  reg->AddFlag("token", "Token").shorthand = 't';
  reg->AddBoolFlag("verbose", 'v', "talk more");
  reg->run = noop;
  root->AddCommand(std::move(reg));
  auto one = std::make_unique<Command>("set-one", "Exactly one");
  one->args = brindle::cli::ExactArgs(1);
  one->valid_args = {"docker", "python_venv"};
  one->run = noop;
  root->AddCommand(std::move(one));
  auto group = std::make_unique<Command>("group", "No handler");
  auto leaf = std::make_unique<Command>("leaf", "Leaf");
  leaf->args = brindle::cli::NoArgs();
  leaf->run = noop;
  group->AddCommand(std::move(leaf));
  root->AddCommand(std::move(group));
  auto hidden = std::make_unique<Command>("secret", "Hidden");
  hidden->hidden = true;
  hidden->run = noop;
  root->AddCommand(std::move(hidden));
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    brindle::console::SetSinkForTesting([](int, std::string_view) {});
    return true;
  }();
  (void)quiet;
  if (size > 4096) return 0;

  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.emplace_back();
    } else {
      words.back().push_back(static_cast<char>(data[i]));
    }
  }
  if (words.size() > 64) return 0;

  std::string config;
  auto root = BuildTree(&config);
  const brindle::Error err = brindle::cli::Execute(*root, words, {[] {}});
  if (err && err.message().empty()) std::abort();  // every failure must say why

  const auto completion = brindle::cli::Complete(*root, words);
  const std::string text = brindle::cli::FormatCompletion(completion);
  if (text.empty() || text.back() != '\n') std::abort();  // the directive line ends the output
  return 0;
}
