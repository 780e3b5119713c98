// Prints the parts of the man page brindle(1) that come from the settings keys
// (config/settings.h), so that a key added there is on the page at the next
// build. Run by packaging/gen-manpage.sh; not installed.
//
//   brindle_man_sections settings      one entry per key: form, default, when read
//   brindle_man_sections environment   one entry per key: the variables that override it
//
// The output is roff, without the section heading: the page's prose is the script's.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "config/store.h"

namespace {

// groff reads a backslash as an escape and a line that starts with . or ' as a
// request; a plain "-" may become a hyphen, which a reader cannot copy into a
// shell.
std::string Roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

void PrintSettings() {
  for (const brindle::settings::KeyDoc& key : brindle::settings::Keys()) {
    std::printf(".TP\n.B %s\n%s\n.br\nValue: %s.\n.br\nDefault: %s.\n.br\nRead: %s.\n",
                Roff(key.key).c_str(), Roff(key.summary).c_str(), Roff(key.form).c_str(),
                Roff(key.default_text).c_str(), Roff(key.read).c_str());
  }
}

void PrintEnvironment() {
  for (const brindle::settings::KeyDoc& key : brindle::settings::Keys()) {
    const std::vector<std::string> variables = brindle::EnvVariablesFor(key.key);
    std::string names;
    for (const std::string& name : variables) {
      if (!names.empty()) names += ", ";
      names += "\\fB" + Roff(name) + "\\fR";
    }
    std::printf(".TP\n%s\nOverrides the setting \\fB%s\\fR", names.c_str(), Roff(key.key).c_str());
    if (variables.size() > 1) std::printf(" (when several are set, the first listed wins)");
    std::printf(".\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view what = argc == 2 ? argv[1] : "";
  if (what == "settings") {
    PrintSettings();
  } else if (what == "environment") {
    PrintEnvironment();
  } else {
    std::fprintf(stderr, "usage: brindle_man_sections settings|environment\n");
    return 2;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
