// Environments cloned from a template. The clone must behave as a fresh
// `python -m venv` would, so the main tests use the real interpreter, build the
// template once per process and work in clones of it; the tests of the template's
// life (rebuilds, leftovers, concurrent builders) use a stand-in interpreter
// whose "-m venv" leaves pip out and counts the builds.
#include "venv/template.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/store.h"
#include "platform/file_clone.h"
#include "platform/process.h"
#include "runner/execution_frame.h"
#include "runner/runner.h"
#include "runner/runtime.h"
#include "server/log_pipeline.h"
#include "support/env.h"
#include "support/fake_server.h"
#include "support/fast_python.h"
#include "support/received_logs.h"
#include "support/run_binary.h"
#include "util/console.h"
#include "venv/executor.h"
#include "venv/handler.h"

namespace brindle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// The interpreter behind the one users have, which may be a version manager's shim.
std::string RealPython() {
  // The interpreter resolves its own path, so a shim, which is just the program that was started,
  // drops out of the answer. The tests can then clone for the binary itself.
  platform::CapturedRun run =
      platform::RunCombined({.argv = {testing::UserPython(), "-c",
                                      "import os, sys; print(os.path.realpath(sys.executable))"}});
  // print ends the path with a newline, and one left in place would become part of every command
  // built from the path.
  std::string path = run.output;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  return path;
}

// Runs a program of a clone; the combined output, or the error and output.
std::string Output(std::vector<std::string> argv) {
  // Pip's notice about newer versions would mix with output that the tests compare, so it is
  // switched off for each program run here.
  platform::CapturedRun run = platform::RunCombined(
      {.argv = std::move(argv), .extra_env = {{"PIP_DISABLE_PIP_VERSION_CHECK", "1"}}});
  // A failing program still returns its output behind the "failed: " prefix. An exact comparison
  // then fails with the reason in view, and a test that expects a failure can search the same text
  // for the message.
  if (run.error) return "failed: " + run.error.message() + "\n" + run.output;
  return run.output;
}

// A zip archive with the files stored, as a wheel may be.
std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& files) {
  // One pass fills both strings: `out` receives each local header with its data, while `central`
  // collects the matching directory records. The directory is appended once all data is in place,
  // followed by the end record.
  std::string out, central;
  // Zip fields are little-endian, so the low byte goes first: 0x04034b50 comes out as 50 4b 03 04,
  // which reads "PK" and then 3 and 4.
  auto u16 = [](std::string& s, std::uint32_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>((v >> 8) & 0xff));
  };
  auto u32 = [&](std::string& s, std::uint32_t v) {
    u16(s, v & 0xffff);
    u16(s, v >> 16);
  };
  for (const auto& [name, data] : files) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    const auto size = static_cast<std::uint32_t>(data.size());
    // Taken before the local header is appended, because the directory record must point at the
    // header's first byte. The first file therefore has offset 0.
    const auto offset = static_cast<std::uint32_t>(out.size());
    // Local header: signature, version, flags, method 0 (stored), time, date 1980-01-01.
    u32(out, 0x04034b50);
    // The last value packs the date as year since 1980, month and day: 0 << 9 | 1 << 5 | 1 = 0x21.
    for (std::uint32_t v : {20u, 0u, 0u, 0u, 0x21u}) u16(out, v);
    // A stored file is as large packed as unpacked, hence the same size twice.
    for (std::uint32_t v : {crc, size, size}) u32(out, v);
    u16(out, static_cast<std::uint32_t>(name.size()));
    // No extra field, so the data starts right after the name.
    u16(out, 0);
    out += name + data;
    u32(central, 0x02014b50);
    // A directory record carries two version fields, the maker's and the one needed to extract, so
    // there is one more 20 here than in the local header.
    for (std::uint32_t v : {20u, 20u, 0u, 0u, 0u, 0x21u}) u16(central, v);
    for (std::uint32_t v : {crc, size, size}) u32(central, v);
    u16(central, static_cast<std::uint32_t>(name.size()));
    for (int i = 0; i < 4; ++i) u16(central, 0);  // extra, comment, disk, internal attributes
    u32(central, 0);                              // external attributes
    u32(central, offset);
    central += name;
  }
  const auto count = static_cast<std::uint32_t>(files.size());
  // Must be read before `central` is appended, since the end record gives the position where the
  // directory starts.
  const auto centralAt = static_cast<std::uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50);
  // This disk, the disk where the directory starts, then the entries on this disk and in total.
  // The archive is a single piece, so the two counts agree.
  for (std::uint32_t v : {0u, 0u, count, count}) u16(out, v);
  u32(out, static_cast<std::uint32_t>(central.size()));
  u32(out, centralAt);
  // The archive comment's length; with no comment the file ends here.
  u16(out, 0);
  return out;
}

// A package with a console script, tiny-hello, that prints "tiny says hi".
std::string WriteTinyWheel(const std::string& dir) {
  // The folder name, the wheel's file name and METADATA must agree on tinypkg and 1.0, because pip
  // takes the name and version from them. RECORD lists each file with its hash and size left
  // empty.
  const std::string info = "tinypkg-1.0.dist-info/";
  const std::string path = dir + "/tinypkg-1.0-py3-none-any.whl";
  testing::WriteFile(
      path,
      StoredZip({
          {"tinypkg/__init__.py", "def main():\n    print('tiny says hi')\n"},
          {info + "METADATA", "Metadata-Version: 2.1\nName: tinypkg\nVersion: 1.0\n"},
          {info + "WHEEL",
           "Wheel-Version: 1.0\nGenerator: brindle-test\nRoot-Is-Purelib: true\n"
           "Tag: py3-none-any\n"},
          {info + "entry_points.txt", "[console_scripts]\ntiny-hello = tinypkg:main\n"},
          {info + "RECORD", "tinypkg/__init__.py,,\n" + info + "METADATA,,\n" + info + "WHEEL,,\n" +
                                info + "entry_points.txt,,\n" + info + "RECORD,,\n"},
      }));
  return path;
}

// The templates under `root` that carry their marker, with the path each was built at.
std::map<fs::path, std::string> CompleteTemplates(const std::string& root) {
  // Iterating throws if `root` does not exist, so a test calls this after at least one successful
  // clone, or where the folder is otherwise known to be there.
  std::map<fs::path, std::string> found;
  for (const auto& entry : fs::directory_iterator(root)) {
    const fs::path marker = entry.path() / "complete";
    if (!fs::exists(marker)) continue;
    const std::string text = testing::ReadFile(marker.string());
    // The key is where the template lies now and the value is the marker's first line. The two may
    // differ, so a test that looks for the path inside the template's files needs the value. A
    // marker without a newline is taken whole, since substr accepts npos.
    found[entry.path() / ".venv"] = text.substr(0, text.find('\n'));
  }
  return found;
}

// The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, as an empty string matches at every position and the loop would
// not end.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

// The temporary folder, the interpreter and the options are static, so the tests of this suite
// share one template root. Building with pip is slow, and this way it is paid for once. Each test
// must use clone names of its own, because an existing target is refused.
class VenvTemplateRealTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by pointer so that TearDownTestSuite removes the folder at a known moment, rather than
    // when the process destroys its static objects.
    dir_ = new testing::TempDir();
    python_ = RealPython();
    options_.root = dir_->Join("templates");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // A clone at DIR/NAME/.venv (the first one builds the template).
  static std::string Clone(const std::string& name) {
    const std::string venv = dir_->Join(name) + "/.venv";
    fs::create_directories(dir_->Join(name));
    // An empty message means success. The check is an EXPECT because ASSERT returns without a
    // value and cannot be used in a function that returns one.
    EXPECT_EQ(CloneVenvFromTemplate(python_, venv, options_).message(), "");
    return venv;
  }

  // Expects exactly one template, since every clone in this suite uses the same interpreter and
  // root. With none it returns an empty path, so that begin() of an empty map is not dereferenced.
  static fs::path Template() {
    auto templates = CompleteTemplates(options_.root);
    EXPECT_EQ(templates.size(), 1u);
    return templates.empty() ? fs::path() : templates.begin()->first;
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline std::string python_;
  static inline VenvTemplateOptions options_;
};

TEST_F(VenvTemplateRealTest, CloneIsTheJobsOwnEnvironment) {
  const std::string wheel = WriteTinyWheel(dir_->path());
  // Past 127 bytes pip writes a /bin/sh trampoline instead of a plain #! line (and
  // past 255 the kernel would cut the line short).
  for (const std::string& name : {std::string("job-short"), std::string(250, 'l')}) {
    // A name of 250 characters still fits the usual limit of 255 bytes for one path component, yet
    // the path to bin/python under it is longer than 255.
    SCOPED_TRACE(name.size());
    const std::string venv = Clone(name);
    const std::string bin = venv + "/bin/";
    // sys.prefix comes from the pyvenv.cfg beside the interpreter, so the exact path shows that
    // python takes the clone for its environment.
    EXPECT_EQ(Output({bin + "python", "-c", "import sys; print(sys.prefix)"}), venv + "\n");
    // pip names the folder it was loaded from, so this tells the clone's own pip from the
    // template's or the system's.
    EXPECT_NE(Output({bin + "pip", "--version"}).find(" from " + venv + "/lib/"),
              std::string::npos);

    // --no-index keeps pip from any package index: the wheel file is the sole source and the test
    // needs no network.
    const std::string install = Output({bin + "pip", "install", "--no-index", wheel});
    EXPECT_NE(install.find("Successfully installed tinypkg-1.0"), std::string::npos) << install;
    // pip wrote this script with the clone's interpreter in its header. For the long name it
    // therefore runs through the trampoline.
    EXPECT_EQ(Output({bin + "tiny-hello"}), "tiny says hi\n");
    // rfind with position 0 can match at the start alone, so a result of 0 means that the text
    // begins with the clone's lib folder.
    EXPECT_EQ(Output({bin + "python", "-c", "import tinypkg; print(tinypkg.__file__)"})
                  .rfind(venv + "/lib/", 0),
              0u);
  }

  // The installs went into the clones alone: the template and a new clone lack them.
  const fs::path tpl = Template();
  EXPECT_FALSE(fs::exists(tpl / "bin/tiny-hello"));
  // Matching on part of the name catches the package folder as well as its tinypkg-1.0.dist-info.
  for (const auto& entry : fs::recursive_directory_iterator(tpl)) {
    EXPECT_EQ(entry.path().filename().string().find("tinypkg"), std::string::npos) << entry.path();
  }
  // Cloned after both installs, so a package that had leaked into the template would be importable
  // here.
  const std::string fresh = Clone("job-after");
  EXPECT_NE(Output({fresh + "/bin/python", "-c", "import tinypkg"}).find("No module named"),
            std::string::npos);
}

// Byte for byte what the template holds, but naming the clone's own path; files
// keep their modes, and their times too, so cached byte code stays valid.
TEST_F(VenvTemplateRealTest, CloneMatchesTheTemplateUpToItsPath) {
  const std::string venv = Clone("job-match");
  const fs::path tpl = Template();
  // The path the template's files name, read from the marker. This is the text to replace when
  // computing what a clone should hold, not the folder the template lies in now.
  const std::string built = CompleteTemplates(options_.root).begin()->second;

  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(tpl)) {
    const fs::path relative = entry.path().lexically_relative(tpl);
    const fs::path copy = fs::path(venv) / relative;
    SCOPED_TRACE(relative.string());
    // symlink_status looks at the link itself. Following it would compare the interpreter behind
    // bin/python and hide a link that had been turned into a copy.
    const fs::file_status want = entry.symlink_status();
    const fs::file_status got = fs::symlink_status(copy);
    // Fatal, because the branches below read the copy as the same kind of entry as the original.
    ASSERT_EQ(got.type(), want.type());
    EXPECT_EQ(got.permissions(), want.permissions());
    if (want.type() == fs::file_type::symlink) {
      EXPECT_EQ(fs::read_symlink(copy), fs::read_symlink(entry.path()));
    } else if (want.type() == fs::file_type::regular) {
      ++files;
      const std::string original = testing::ReadFile(entry.path().string());
      const std::string cloned = testing::ReadFile(copy.string());
      // The first component of the relative path decides: bin/pip may name the environment, while
      // anything under lib must be identical.
      const bool namesVenv = relative == "pyvenv.cfg" || *relative.begin() == "bin";
      if (namesVenv) {
        EXPECT_EQ(cloned, Replaced(original, built, venv));
      } else {
        EXPECT_EQ(cloned, original);
        // Byte code records the modification time of its source. A changed time would make Python
        // compile the module again, so the times count for files copied unchanged.
        EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(entry.path()));
      }
    }
  }
  // Guards against a loop that passes because it had nearly nothing to compare.
  EXPECT_GT(files, 100u) << "pip and its files are in the template";
  std::size_t copies = 0;
  for (const auto& entry : fs::recursive_directory_iterator(venv)) {
    // is_regular_file follows links, so links to files are excluded by hand. The count for the
    // template left them out too, and equal counts rule out extra files in the clone.
    copies += entry.is_regular_file() && !entry.is_symlink();
  }
  EXPECT_EQ(copies, files) << "nothing more";
  // Whichever quoting the interpreter wrote, activating the clone names the clone.
  EXPECT_EQ(Output({"/bin/bash", "-c", ". \"$1\" && printf '%s\\n' \"$VIRTUAL_ENV\"", "bash",
                    venv + "/bin/activate"}),
            venv + "\n");
  // The recorded command ends in the environment's folder, and the newline in the search text
  // makes sure that the path stops there.
  EXPECT_NE(testing::ReadFile(venv + "/pyvenv.cfg").find("-m venv " + venv + "\n"),
            std::string::npos);
}

// A stand-in interpreter: "-m venv" makes a pip-less environment and adds a line
// to a count file; everything else goes to the real interpreter.
class VenvTemplateStandInTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { realPython_ = RealPython(); }

  // dir_ is a plain member, so each test starts with no template and a count of zero, unlike the
  // suite above.
  void SetUp() override {
    python_ = dir_.Join("python");
    count_ = dir_.Join("builds");
    options_.root = dir_.Join("templates");
    // Long enough to outlast a slow build by another thread; the test of a held lock sets it to
    // zero.
    options_.lockWait = 5min;
    WriteStandIn("");
  }

  // `extra` goes ahead of the venv branch. A shell comment there changes the file and nothing
  // else, while a command can end the script before the build is counted. The paths stand in
  // single quotes, so they must not contain one.
  void WriteStandIn(const std::string& extra) {
    // The count is written before exec hands over to the interpreter, so a build that fails later
    // is counted as well. Through exec the caller sees the interpreter's own exit status.
    testing::WriteFile(python_, "#!/bin/sh\n" + extra +
                                    "if [ \"$1\" = -m ] && [ \"$2\" = venv ]; then\n"
                                    "  echo built >>'" +
                                    count_ +
                                    "'\n"
                                    "  exec '" +
                                    realPython_ +
                                    "' -m venv --without-pip \"$3\"\n"
                                    "fi\n"
                                    "exec '" +
                                    realPython_ + "' \"$@\"\n");
    ::chmod(python_.c_str(), 0755);
  }

  // Each build appends one line, so the newlines are the builds. Before the first build there is
  // no file, which counts as zero.
  int Builds() const {
    if (!fs::exists(count_)) return 0;
    const std::string text = testing::ReadFile(count_);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  // Returns the error instead of checking it, so that the same helper serves the tests that expect
  // a failure. It makes the parent folder but not .venv, which must not exist yet.
  Error Clone(const std::string& name) {
    fs::create_directories(dir_.Join(name));
    return CloneVenvFromTemplate(python_, dir_.Join(name) + "/.venv", options_);
  }

  static inline std::string realPython_;
  testing::TempDir dir_;
  std::string python_, count_;
  VenvTemplateOptions options_;
};

TEST_F(VenvTemplateStandInTest, TemplateIsBuiltOnceAndAgainForAChangedInterpreter) {
  ASSERT_EQ(Clone("a").message(), "");
  ASSERT_EQ(Clone("b").message(), "");
  // Two clones and one build: the second clone was made from the template the first one left.
  EXPECT_EQ(Builds(), 1);
  EXPECT_TRUE(fs::exists(dir_.Join("b") + "/.venv/bin/python"));

  // The path and the behaviour stay the same and just the content changes, so the path alone
  // cannot be what identifies a template.
  WriteStandIn("# a new release\n");
  ASSERT_EQ(Clone("c").message(), "");
  EXPECT_EQ(Builds(), 2);
  // The template of the former interpreter stays beside the new one.
  EXPECT_EQ(CompleteTemplates(options_.root).size(), 2u);
  ASSERT_EQ(Clone("d").message(), "");
  EXPECT_EQ(Builds(), 2);
}

// A runner killed while building leaves a folder without the marker, under the
// template's own name or under a working name: neither is ever cloned, and the
// next builder clears both away.
TEST_F(VenvTemplateStandInTest, HalfMadeTemplateIsNeverUsed) {
  ASSERT_EQ(Clone("a").message(), "");
  const auto templates = CompleteTemplates(options_.root);
  ASSERT_EQ(templates.size(), 1u);
  // The template's folder, which holds both .venv and the marker.
  const fs::path final = templates.begin()->first.parent_path();
  // Without the marker the template counts as unfinished. Taking python away too means that a
  // clone copied from the leftover would be noticed by the check for b's interpreter.
  fs::remove(final / "complete");
  fs::remove(final / ".venv/bin/python");
  const fs::path working = final.string() + ".tmp-dead";
  fs::create_directories(working / ".venv/bin");

  ASSERT_EQ(Clone("b").message(), "");
  // One build for the first clone and one to replace the leftover.
  EXPECT_EQ(Builds(), 2);
  EXPECT_TRUE(fs::exists(dir_.Join("b") + "/.venv/bin/python"));
  EXPECT_TRUE(fs::exists(final / "complete"));
  EXPECT_FALSE(fs::exists(working));
  Strings names;
  for (const auto& entry : fs::directory_iterator(options_.root))
    names.push_back(entry.path().filename().string());
  // Directory order is unspecified. Sorted, the template's name comes before the same name with
  // .lock, and these two are all that may remain: the lock file outlives the build.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Strings{final.filename().string(), final.filename().string() + ".lock"}));
}

// Only the runner writes a template: a clone shares no file with it, and a
// template someone changed after it was built (a file rewritten with its time
// put back, a file added, a file removed, a file linked to from elsewhere) is
// built again rather than copied.
TEST_F(VenvTemplateStandInTest, ChangedTemplateIsBuiltAgainNotCopied) {
  ASSERT_EQ(Clone("first").message(), "");
  const fs::path tpl = CompleteTemplates(options_.root).begin()->first;  // its .venv
  const fs::path cfg = tpl / "pyvenv.cfg";
  const std::string original = testing::ReadFile(cfg.string());
  // A write into the clone, even through an existing file, leaves the template alone.
  {
    // Opened for appending, this writes into the existing file. Had the clone been made with hard
    // links, the line would show up in the template.
    std::ofstream write(dir_.Join("first") + "/.venv/pyvenv.cfg", std::ios::app);
    write << "planted = yes\n";
  }
  EXPECT_EQ(testing::ReadFile(cfg.string()), original);
  // One name for the file means that the clone is no second link to it.
  EXPECT_EQ(fs::hard_link_count(cfg), 1u);

  // The lambdas run in the loop, not while the table is built. They hold `tpl` and `cfg` by
  // reference and rely on each rebuilt template taking the same place again, as the interpreter
  // does not change.
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string planted;  // a file the clone must not have
  } cases[] = {
      {"a file rewritten, its size and time kept",
       [&] {
         // The closing newline becomes '#', so the length stays the same, and the old time is put
         // back. Neither size nor modification time gives the change away.
         const auto time = fs::last_write_time(cfg);
         std::string text = testing::ReadFile(cfg.string());
         text.back() = '#';
         testing::WriteFile(cfg.string(), text);
         fs::last_write_time(cfg, time);
       },
       ""},
      {"a file added", [&] { testing::WriteFile((tpl / "bin/evil.pth").string(), "import os\n"); },
       "bin/evil.pth"},
      {"a file removed", [&] { fs::remove(tpl / "bin/activate"); }, ""},
      {"a hard link made to a file", [&] { fs::create_hard_link(cfg, dir_.Join("link")); }, ""},
  };
  // Serves as the expected count and as a source of unused clone names: the first case clones to
  // after-1 and then expects 2 builds, the second clones to after-2 and expects 3.
  int builds = Builds();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    const std::string name = "after-" + std::to_string(builds);
    ASSERT_EQ(Clone(name).message(), "");
    EXPECT_EQ(Builds(), ++builds) << "built again";
    const std::string venv = dir_.Join(name) + "/.venv";
    EXPECT_TRUE(fs::exists(venv + "/bin/activate"));
    if (!c.planted.empty()) {
      EXPECT_FALSE(fs::exists(venv + "/" + c.planted));
    }
    // The '#' of the first case would be the last character here if the changed file had been
    // copied.
    EXPECT_EQ(testing::ReadFile(venv + "/pyvenv.cfg").back(), '\n');
    // A second clone without a build shows that the new template passes the check, so the rebuild
    // does not repeat for each job.
    ASSERT_EQ(Clone(name + "-again").message(), "");
    EXPECT_EQ(Builds(), builds) << "the new template is used as it is";
    // Just one case makes this link; for the others remove finds nothing and returns false without
    // throwing.
    fs::remove(dir_.Join("link"));
  }
}

TEST_F(VenvTemplateStandInTest, ConcurrentClonesShareOneBuild) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element, nothing is reallocated
  // and no lock is needed.
  std::vector<Error> errors(4);
  for (int i = 0; i < 4; ++i) {
    fs::create_directories(dir_.Join("job" + std::to_string(i)));
    // `i` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      errors[i] =
          CloneVenvFromTemplate(python_, dir_.Join("job" + std::to_string(i)) + "/.venv", options_);
    });
  }
  // The errors may be read once all threads have ended.
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(errors[i].message(), "") << i;
    EXPECT_TRUE(fs::exists(dir_.Join("job" + std::to_string(i)) + "/.venv/bin/python")) << i;
  }
  // All four asked before a template existed, so one of them built it and the rest had to use that
  // result.
  EXPECT_EQ(Builds(), 1);
}

TEST_F(VenvTemplateStandInTest, FailuresLeaveNothingAtTheTarget) {
  fs::create_directories(dir_.Join("taken/.venv"));
  testing::WriteFile(dir_.Join("taken/.venv/keep"), "mine");
  struct Case {
    const char* what;
    std::string venv;
    std::string error;  // a part of the error text
  } cases[] = {
      {"an existing target", dir_.Join("taken/.venv"), "exists already"},
      {"a target not named .venv", dir_.Join("other/env"), "must be named .venv"},
      {"a path a clone cannot rewrite", dir_.Join("with space/.venv"), "cannot rewrite"},
  };
  for (const Case& c : cases) {
    // Calls the function directly, since the Clone helper would add /.venv to the target and
    // create its folder.
    EXPECT_NE(CloneVenvFromTemplate(python_, c.venv, options_).message().find(c.error),
              std::string::npos)
        << c.what;
  }
  EXPECT_EQ(testing::ReadFile(dir_.Join("taken/.venv/keep")), "mine");
  // These targets are refused before the interpreter is asked to build anything.
  EXPECT_EQ(Builds(), 0);

  // Another builder holds the template's lock, and this caller will not wait.
  {
    // Made just to learn the template's folder name. Removing that folder afterwards forces the
    // next clone to build, which needs the lock.
    ASSERT_EQ(Clone("warm").message(), "");
    const fs::path final = CompleteTemplates(options_.root).begin()->first.parent_path();
    fs::remove_all(final);
    // Keeps the lock file open within this block, so the clone below meets a lock already taken.
    auto held = platform::FileLock::Acquire(final.string() + ".lock", 0ms);
    ASSERT_TRUE(held.ok()) << held.error().message();
    options_.lockWait = 0ms;
    EXPECT_NE(Clone("busy").message().find("held by another process"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_.Join("busy/.venv")));
    // The one build is that of "warm"; the refused clone started none.
    EXPECT_EQ(Builds(), 1);
    options_.lockWait = 5min;
  }

  // An interpreter whose venv module fails.
  WriteStandIn("[ \"$2\" = venv ] && exit 3\n");
  // The added line exits with 3 before the count and the venv branch. The error must name both the
  // step that failed and the interpreter's status.
  const Error err = Clone("broken");
  EXPECT_NE(err.message().find("build template"), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("exit status 3"), std::string::npos) << err.message();
  EXPECT_FALSE(fs::exists(dir_.Join("broken/.venv")));

  // A templates folder that cannot be made.
  WriteStandIn("");
  // A plain file stands where the root's parent folder would have to be, so creating the templates
  // folder fails whatever the user's rights are.
  testing::WriteFile(dir_.Join("file"), "");
  options_.root = dir_.Join("file/templates");
  EXPECT_NE(Clone("no-root").message().find("mkdir"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_.Join("no-root/.venv")));
}

// Rewrites text without touching the disk. `from` looks like a path under a working name, `to`
// like a job's environment.
TEST(VenvTemplateRewrite, ScriptsAndActivationFilesNameTheNewPath) {
  const std::string from = "/w/t.tmp-1/.venv";
  const std::string to = "/w/job/.venv";
  // The path has 3 + 130 + 6 = 139 characters. With "#!" and "/bin/python3" the line comes to 153,
  // more than the 127 that fit.
  const std::string longTo = "/w/" + std::string(130, 'x') + "/.venv";
  const std::string body = "# -*- coding: utf-8 -*-\nimport sys\n";
  // Valid in two languages. The shell joins the empty string '' to 'exec' and runs the interpreter
  // on this same script; Python reads both lines as one triple-quoted string and goes on with the
  // body.
  const std::string trampoline =
      "#!/bin/sh\n'''exec' " + longTo + "/bin/python3 \"$0\" \"$@\"\n' '''\n";
  struct Case {
    const char* what;
    std::string content, to, want;
  } cases[] = {
      {"a #! line", "#!" + from + "/bin/python3\n" + body, to, "#!" + to + "/bin/python3\n" + body},
      {"a #! line with arguments", "#!" + from + "/bin/python -E\n" + body, to,
       "#!" + to + "/bin/python -E\n" + body},
      {"a #! line too long for the kernel", "#!" + from + "/bin/python3\n" + body, longTo,
       trampoline + body},
      {"a trampoline that fits a #! line again", Replaced(trampoline, longTo, from) + body, to,
       "#!" + to + "/bin/python3\n" + body},
      {"CR LF", "#!" + from + "/bin/python\r\nx\r\n", to, "#!" + to + "/bin/python\r\nx\r\n"},
      {"a header that runs another program", "#!/bin/sh\nexec " + from + "/bin/python -m pip\n", to,
       "#!/bin/sh\nexec " + to + "/bin/python -m pip\n"},
      {"an activation script, the path quoted",
       "VIRTUAL_ENV=\"" + from + "\"\nexport VIRTUAL_ENV\n", to,
       "VIRTUAL_ENV=\"" + to + "\"\nexport VIRTUAL_ENV\n"},
      {"an activation script, the path bare", "VIRTUAL_ENV=" + from + "\nexport VIRTUAL_ENV\n", to,
       "VIRTUAL_ENV=" + to + "\nexport VIRTUAL_ENV\n"},
      {"pyvenv.cfg", "home = /usr/bin\ncommand = /usr/bin/python3 -m venv " + from + "\n", to,
       "home = /usr/bin\ncommand = /usr/bin/python3 -m venv " + to + "\n"},
      {"a file without the path", "#!/usr/bin/env python\nprint(1)\n", to,
       "#!/usr/bin/env python\nprint(1)\n"},
  };
  for (const Case& c : cases) {
    // False selects the limit for systems other than Windows, so the short target gets a plain #!
    // line and the long one a trampoline.
    EXPECT_EQ(RewriteVenvFile(c.content, from, c.to, MaxShebangLength(false)), c.want) << c.what;
  }

  // A Windows console-script launcher: the program, its #! line, then a zip.
  const std::string winFrom = "C:\\w\\t.tmp-1\\.venv";
  // The #! line grows to 2 + 211 + 19 = 232 characters. That is beyond the limit used above, yet
  // under the Windows limit it must stay a #! line, as a shell trampoline is of no use there.
  const std::string winTo = "C:\\w\\" + std::string(200, 'y') + "\\.venv";
  // The length is given because the bytes include a NUL; without it the string would end after
  // three bytes.
  const std::string launcher = std::string("MZ\x90\0\x03", 5) + "stub";
  const std::string zip = std::string("PK\x03\x04", 4) + "data";
  // The program before the line and the zip behind it must come back byte for byte, although the
  // path between them changes length, and the CR LF is kept.
  EXPECT_EQ(RewriteVenvFile(launcher + "#!" + winFrom + "\\Scripts\\python.exe\r\n" + zip, winFrom,
                            winTo, MaxShebangLength(true)),
            launcher + "#!" + winTo + "\\Scripts\\python.exe\r\n" + zip);
  EXPECT_EQ(ScriptHeader(winTo + "\\Scripts\\python.exe", "", MaxShebangLength(true)),
            "#!" + winTo + "\\Scripts\\python.exe\n");
}

TEST(VenvTemplateRewrite, OnlyPlainPathsAreRewritten) {
  struct Case {
    std::string path;
    // `windows` says by which rules the path is judged. The same backslash path appears twice in
    // the table: refused under the other rules, accepted under the Windows ones. Spaces, quotes,
    // '$', bytes outside ASCII and the empty path are refused.
    bool windows, plain;
  } cases[] = {
      {"/srv/runner/0b6e-41_x.y/.venv", false, true},
      {"/srv/a b/.venv", false, false},
      {"/srv/a'b/.venv", false, false},
      {"/srv/a\"b/.venv", false, false},
      {"/srv/$HOME/.venv", false, false},
      {"/srv/caf\xc3\xa9/.venv", false, false},
      {"C:\\runner\\job\\.venv", false, false},
      {"C:\\runner\\job\\.venv", true, true},
      {"C:\\Program Files\\job\\.venv", true, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPlainVenvPath(c.path, c.windows), c.plain) << c.path << " " << c.windows;
  }
}

// Whole jobs through the executor with the setting on: the log reads exactly as
// with the plain way, whether the clone works or falls back.
class VenvTemplateJobTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    realPython_ = RealPython();
    // As in the executor's tests: "-m venv" makes a pip-less environment that
    // borrows the system's pip, so the plain way costs little.
    fastPython_ = dir_->Join("fast-python");
    testing::WriteFile(fastPython_,
                       "#!/bin/sh\n"
                       "if [ \"$1\" = -m ] && [ \"$2\" = venv ]; then\n"
                       "  '" +
                           realPython_ +
                           "' -m venv --without-pip --system-site-packages \"$3\" || exit $?\n"
                           "  printf '#!/bin/sh\\nexec \"%s/bin/python\" -m pip \"$@\"\\n' \"$3\" "
                           "> \"$3/bin/pip\"\n"
                           "  chmod +x \"$3/bin/pip\"; exit 0\n"
                           "fi\n"
                           "exec '" +
                           realPython_ + "' \"$@\"\n");
    ::chmod(fastPython_.c_str(), 0755);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    server_.On("POST", "/job/logs", testing::Reply::Status(200));
    // Keeps stream 2 and drops the rest. The lock is needed because records may come from the
    // runtime's threads while the test reads.
    console::SetSinkForTesting([this](int stream, std::string_view text) {
      std::lock_guard lock(mu_);
      if (stream == 2) console_.append(text);
    });
    Fresh();
  }
  // Settings as a runner has them, and a working folder of its own.
  void Fresh() {
    config_.Reset();
    config_.set("server-url", server_.url());
    config_.set("token", "venv-token");
    config_.set("pythonexecutable", fastPython_);
    // The templates root is derived from base_dir, so a new folder also means no template yet. The
    // counter is static so that numbers are not reused between tests, which share dir_.
    options_.base_dir = dir_->Join("work-" + std::to_string(++counter_));
    fs::create_directories(options_.base_dir);
  }
  void TearDown() override {
    // The sink holds `this`, so it must be gone before the fixture's members are destroyed.
    console::SetSinkForTesting(nullptr);
    config_.Reset();
  }

  Strings Run(const std::string& id, const std::string& script,
              std::optional<Strings> deps = std::nullopt,
              std::optional<std::map<std::string, std::string>> env = std::nullopt) {
    // Made anew for each run, so it works with the settings and options the test has just changed.
    VenvHandler handler(config_, options_);
    job::ExecutionCancel never;
    RunJob(runtime_, handler, Job{id, "", std::move(deps), std::move(env), script}, never, nullptr);
    // The result is what the server received, not what the handler returned, so the comparison
    // covers the whole way of the log.
    return testing::WaitForEndMarkedLog(server_, id);
  }

  std::string Console() {
    std::lock_guard lock(mu_);
    // Hands the text over and empties the buffer, so each case sees just its own console output.
    return std::exchange(console_, "");
  }

  // Follows base_dir, so the answer changes with each call of Fresh.
  std::string Templates() const { return VenvTemplatesRoot(options_.base_dir); }

  static inline testing::TempDir* dir_ = nullptr;
  static inline std::string realPython_, fastPython_;
  static inline int counter_ = 0;
  testing::FakeServer server_;
  VenvOptions options_;
  std::mutex mu_;
  std::string console_;
  ConfigStore config_;
  Runtime runtime_{config_};  // last: its threads use the members above
};

TEST_F(VenvTemplateJobTest, JobInstallsIntoItsOwnClone) {
  config_.set("pythonexecutable", realPython_);
  options_.use_template = true;
  const std::string wheel = WriteTinyWheel(dir_->path());
  // The flush puts "True" ahead of the output of the child process; a buffered line would come
  // after it. With check=True a failing tiny-hello fails the script.
  const std::string script =
      "import os, subprocess, sys\n"
      "print(sys.prefix == os.path.join(os.getcwd(), '.venv'), flush=True)\n"
      "subprocess.run([os.path.join(sys.prefix, 'bin', 'tiny-hello')], check=True)\n";
  // The variable silences pip's version notice, which could add entries to the log and upset the
  // exact count.
  const Strings entries =
      Run("exec-wheel", script, Strings{wheel},
          std::map<std::string, std::string>{{"PIP_DISABLE_PIP_VERSION_CHECK", "1"}});
  // Fatal, since fixed positions are read below. Entry 0 is the project folder, 3 is pip's success
  // line, and 5 to 8 are the script's part.
  ASSERT_EQ(entries.size(), 9u) << ::testing::PrintToString(entries);
  EXPECT_EQ(entries[1], "Creating Python Virtual environment: .venv");
  EXPECT_EQ(entries[2], "Installing dependency: " + wheel);
  EXPECT_NE(entries[3].find("Successfully installed tinypkg-1.0"), std::string::npos);
  EXPECT_EQ(Strings(entries.begin() + 5, entries.end()),
            (Strings{"Executing Script...", "True", "tiny says hi",
                     "Script execution completed successfully" + std::string(kEndMarker)}));
  // A fallback to the plain way writes a warning, so an empty console shows that the clone itself
  // was used.
  EXPECT_EQ(Console(), "");

  const auto templates = CompleteTemplates(Templates());
  ASSERT_EQ(templates.size(), 1u);
  for (const auto& entry : fs::recursive_directory_iterator(templates.begin()->first)) {
    // "tiny" is short enough to match both the package and the tiny-hello script.
    EXPECT_EQ(entry.path().filename().string().find("tiny"), std::string::npos) << entry.path();
  }
}

TEST_F(VenvTemplateJobTest, TheOptionDecidesAndAFailedCloneFallsBack) {
  const std::string script = "print('hello')\n";
  // One expectation for all three cases: the job's log must not show which way the environment was
  // made.
  auto expected = [](const std::string& id) {
    return Strings{"Creating project directory: " + id,
                   "Creating Python Virtual environment: .venv", "Executing Script...", "hello",
                   "Script execution completed successfully" + std::string(kEndMarker)};
  };
  struct Case {
    const char* what;
    bool useTemplate;
    bool blockTemplates;  // a file where the templates folder would go
    bool templateMade, warned;
  } cases[] = {
      {"off", false, false, false, false},
      {"on", true, false, true, false},
      {"on, but no templates folder", true, true, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    options_.use_template = c.useTemplate;
    // Has to come after Fresh, which chooses the folder that Templates() depends on. A file in
    // that place keeps the folder from being made.
    if (c.blockTemplates) testing::WriteFile(Templates(), "");
    // The server object lives through all cases, so each needs an ID of its own to find its log.
    const std::string id = "exec-setting-" + std::to_string(++n);
    EXPECT_EQ(Run(id, script), expected(id));
    // False both when nothing is there, as with the option off, and when the blocking file is.
    EXPECT_EQ(fs::is_directory(Templates()), c.templateMade);
    const std::string console = Console();
    if (c.warned) {
      EXPECT_NE(console.find(" WARN Venv template unavailable; creating the environment the "
                             "plain way error="),
                std::string::npos)
          << console;
    } else {
      EXPECT_EQ(console, "");
    }
  }
}

// An interpreter whose venv module is missing, as without Debian's python3-venv:
// the job's log keeps its one entry, and the console carries the interpreter's
// own message, from the template's build and from the plain way alike.
TEST_F(VenvTemplateJobTest, AFailedVenvShowsTheInterpretersMessageOnTheConsole) {
  // Goes into the script between single quotes, so it must not contain one.
  const std::string said =
      "The virtual environment was not successfully created because ensurepip is not\n"
      "available.  On Debian/Ubuntu systems, you need to install the python3-venv\n"
      "package using the following command.\n"
      "\n"
      "    apt install python3.11-venv";
  const std::string python = dir_->Join("no-venv-python");
  // The printf adds two newlines after the message, while the expected record below has none:
  // blank lines at the end must be trimmed from the output.
  testing::WriteFile(python,
                     "#!/bin/sh\n"
                     "if [ \"$1\" = -m ] && [ \"$2\" = venv ]; then\n"
                     "  printf '%s\\n\\n' '" +
                         said +
                         "'\n"
                         "  exit 1\n"
                         "fi\n"
                         "exec '" +
                         realPython_ + "' \"$@\"\n");
  ::chmod(python.c_str(), 0755);
  const std::string plainRecord = " WARN Failed to create virtual environment executionID=";
  // The message spans several lines, and QuoteIfNeeded gives the form in which a console record
  // holds it as one value.
  const std::string output = "output=" + console::QuoteIfNeeded(said) + "\n";
  for (const bool useTemplate : {false, true}) {
    SCOPED_TRACE(useTemplate ? "template" : "plain");
    Fresh();
    config_.set("pythonexecutable", python);
    options_.use_template = useTemplate;
    const std::string id = useTemplate ? "exec-no-venv-t" : "exec-no-venv-p";
    // Both ways end with the same three entries, and the script's "never" is not among them, as
    // the job stops at the failed environment.
    EXPECT_EQ(
        Run(id, "print('never')\n"),
        (Strings{"Creating project directory: " + id, "Creating Python Virtual environment: .venv",
                 "Failed to create virtual environment: exit status 1" + std::string(kEndMarker)}));
    const std::string console = Console();
    EXPECT_NE(console.find(plainRecord + id + " error=\"exit status 1\" " + output),
              std::string::npos)
        << console;
    const std::size_t templateRecord = console.find(" WARN Venv template unavailable");
    // The template's warning must be there exactly when the option is on, while the record checked
    // above is expected in both runs.
    EXPECT_EQ(templateRecord != std::string::npos, useTemplate) << console;
    if (useTemplate) {
      // substr(1) drops the opening quote, so the message is also found inside a longer quoted
      // value where other text precedes it.
      EXPECT_NE(console.find(console::QuoteIfNeeded(said).substr(1), templateRecord),
                std::string::npos)
          << "the template's record names it too: " << console;
    }
  }
}

}  // namespace
}  // namespace brindle
