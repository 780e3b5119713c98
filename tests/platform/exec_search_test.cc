// Executable search: the Windows rules over a fake tree, the POSIX rules over a real one.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>

#include "platform/exec_search.h"
#include "support/env.h"
#include "support/run_binary.h"
#include "venv/python_search.h"

namespace brindle::platform {
namespace {

// The lambda takes unsigned char because tolower is undefined for most negative values.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A Windows file system of plain files and directories; names compare case-insensitively.
struct FakeWindows {
  // Full paths in lower case. The probe folds the path it is asked about but not these entries, so
  // one with a capital letter would never be found.
  std::set<std::string> files;
  std::set<std::string> dirs;
  // Unlike file names, keys are looked up with their exact case. A missing key gives nullopt and
  // an empty value gives an empty string, which the NoDefaultCurrentDirectoryInExePath row relies
  // on.
  std::map<std::string, std::string> env;
  std::string cwd = "C:\\work";

  std::optional<std::string> Find(const std::string& name) const {
    EnvGetter getenv = [this](const std::string& key) -> std::optional<std::string> {
      auto it = env.find(key);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // The first callback tells whether a path is a plain file, the second whether two paths are
    // the same file. Ignoring case makes C:\work\python.exe and C:\Work\python.exe one file.
    WindowsFileProbe probe{
        [this](const std::string& p) { return files.count(Lower(p)) && !dirs.count(Lower(p)); },
        [](const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }};
    return LookPathWindows(name, getenv, cwd, probe);
  }
  std::string FindPython() const {
    return FindPythonExecutable([this](const std::string& n) { return Find(n); });
  }
};

// In the ambiguity row, python exists in C:\work and as another file in C:\Py, so that name is
// given up; python3 is only in C:\Py and is returned. In the relative row, bin\python.exe is hit
// first and ends the search for python, though C:\Py has one too.
TEST(WindowsExecSearchTest, PythonCandidatesOverFakeTrees) {
  struct Case {
    const char* what;
    // Rows that expect an empty result still contain the refused file, such as c:py\python.exe, so
    // the result comes from the rule and not from a missing file.
    std::set<std::string> files;
    std::map<std::string, std::string> env;
    // Keeps the letter case of the PATH directory, while an extension taken from PATHEXT is
    // lower-cased: .EXE;CMD leads to C:\Py\python.cmd.
    std::string expected;
  } cases[] = {
      {"only python3.exe on PATH",
       {"c:\\py\\python3.exe"},
       {{"PATH", "C:\\Windows;C:\\Py"}},
       "C:\\Py\\python3.exe"},
      {"a different python.exe in the current directory makes python ambiguous",
       {"c:\\work\\python.exe", "c:\\py\\python.exe", "c:\\py\\python3.exe"},
       {{"PATH", "C:\\Py"}},
       "C:\\Py\\python3.exe"},
      {"the current directory is skipped when NoDefaultCurrentDirectoryInExePath exists, even "
       "empty",
       {"c:\\work\\python.exe", "c:\\py\\python.exe"},
       {{"PATH", "C:\\Py"}, {"NoDefaultCurrentDirectoryInExePath", ""}},
       "C:\\Py\\python.exe"},
      {"the current directory alone finds nothing",
       {"c:\\work\\python.exe"},
       {{"PATH", "C:\\Py"}},
       ""},
      {"the same file in the current directory and on PATH is fine",
       {"c:\\work\\python.exe"},
       {{"PATH", "C:\\Work"}},
       "C:\\Work\\python.exe"},
      {"a relative PATH directory ends the search for that name",
       {"bin\\python.exe", "c:\\py\\python.exe", "c:\\py\\python3.exe"},
       {{"PATH", "bin;C:\\Py"}},
       "C:\\Py\\python3.exe"},
      {"a drive without root is relative", {"c:py\\python.exe"}, {{"PATH", "C:py"}}, ""},
      {"quoted entries may hold ';', empty entries are skipped",
       {"c:\\odd;dir\\python.exe"},
       {{"PATH", ";;\"C:\\Odd;Dir\";"}},
       "C:\\Odd;Dir\\python.exe"},
      {"network shares are absolute",
       {"\\\\srv\\share\\py\\python3.exe"},
       {{"PATH", "\\\\srv\\share\\py"}},
       "\\\\srv\\share\\py\\python3.exe"},
      {"PATHEXT is lower-cased and dotted",
       {"c:\\py\\python.cmd"},
       {{"PATH", "C:\\Py"}, {"PATHEXT", ".EXE;CMD"}},
       "C:\\Py\\python.cmd"},
      {"an unset PATHEXT prefers .com over .exe",
       {"c:\\py\\python.exe", "c:\\py\\python.com"},
       {{"PATH", "C:\\Py"}},
       "C:\\Py\\python.com"},
      {"a name with a dot is tried bare first",
       {"c:\\py\\python3.10", "c:\\py\\python3.10.exe"},
       {{"PATH", "C:\\Py"}, {"NoDefaultCurrentDirectoryInExePath", "1"}},
       "C:\\Py\\python3.10"},
      {"a trailing separator and forward slashes are tidied",
       {"c:\\py\\python.exe"},
       {{"PATH", "C:/Py/"}},
       "C:\\Py\\python.exe"},
      {"no PATH at all", {"c:\\py\\python.exe"}, {}, ""},
  };
  for (const auto& c : cases) {
    FakeWindows fs;
    fs.files = c.files;
    fs.env = c.env;
    EXPECT_EQ(fs.FindPython(), c.expected) << c.what;
  }
}

TEST(WindowsExecSearchTest, DirectoriesNeverMatch) {
  FakeWindows fs;
  fs.files = {"c:\\a\\python.exe", "c:\\b\\python.exe"};
  // The same path is in files as well, so only the directory check rejects it, and the search must
  // go on to C:\B.
  fs.dirs = {"c:\\a\\python.exe"};
  fs.env = {{"PATH", "C:\\A;C:\\B"}};
  EXPECT_EQ(fs.Find("python"), "C:\\B\\python.exe");
}

TEST(WindowsPathTest, AbsoluteAndJoin) {
  EXPECT_TRUE(IsAbsWindowsPath("C:\\x"));
  EXPECT_TRUE(IsAbsWindowsPath("c:/x"));
  EXPECT_TRUE(IsAbsWindowsPath("\\\\host\\share"));
  // C:x depends on the current directory of drive C and \x on the current drive, so neither names
  // a fixed place.
  EXPECT_FALSE(IsAbsWindowsPath("C:x"));
  EXPECT_FALSE(IsAbsWindowsPath("\\x"));
  EXPECT_FALSE(IsAbsWindowsPath("x\\y"));
  // The .. cancels a and the final . is dropped, which leaves C:\b before the file name is added.
  EXPECT_EQ(JoinWindowsPath("C:\\a\\..\\b\\.", "p.exe"), "C:\\b\\p.exe");
  EXPECT_EQ(JoinWindowsPath("C:\\..", "p.exe"), "C:\\p.exe");
  // In a relative path a leading .. has to stay, since there is nothing before it to cancel.
  EXPECT_EQ(JoinWindowsPath("..\\a", "p"), "..\\a\\p");
}

// The running host's search over real files, on Windows: PATH's order before
// PATHEXT's, and a directory is no program whatever its name.
TEST(WindowsExecSearchTest, RealFilesByPathThenPathext) {
#ifndef _WIN32
  GTEST_SKIP() << "PATHEXT is the Windows search (the rules themselves are checked above)";
#else
  testing::TempDir root;
  for (const char* dir : {"a", "b", "a/dir.exe"})
    std::filesystem::create_directories(root.Join(dir));
  for (const char* file : {"a/tool.cmd", "b/tool.exe", "b/other.com", "b/other.exe"})
    testing::WriteFile(root.Join(file), "");
  testing::ScopedEnv path("PATH", root.Join("a") + ";" + root.Join("b"));
  // In the first row a holds only tool.cmd and b holds tool.exe; a wins although .EXE comes first
  // in PATHEXT, because a directory is tried with all extensions before the next one. With .EXE
  // alone, tool.cmd no longer answers to tool, but it is still found under its full name.
  const struct {
    const char* pathext;  // nullptr: unset
    const char* name;
    std::string expected;
  } cases[] = {
      {".EXE;.CMD", "tool", root.Join("a/tool.cmd")},
      {".EXE", "tool", root.Join("b/tool.exe")},
      {nullptr, "other", root.Join("b/other.com")},
      {".EXE", "tool.cmd", root.Join("a/tool.cmd")},
      {nullptr, "dir", ""},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv pathext("PATHEXT", c.pathext);
    EXPECT_EQ(LookPath(c.name).value_or(""), c.expected)
        << c.name << " " << (c.pathext ? c.pathext : "-");
  }
#endif
}

TEST(PosixExecSearchTest, FindsExecutableRegularFilesInAbsoluteDirectories) {
#ifdef _WIN32
  GTEST_SKIP() << "execute bits are a POSIX notion; Windows finds programs by PATHEXT (above)";
#endif
  testing::TempDir root;
  namespace fs = std::filesystem;
  auto make = [&](const std::string& rel, mode_t mode) {
    fs::create_directories(fs::path(root.Join(rel)).parent_path());
    testing::WriteFile(root.Join(rel), "#!/bin/sh\n");
    ::chmod(root.Join(rel).c_str(), mode);
  };
  fs::create_directories(root.Join("dirs/python"));  // a directory is not a program
  make("plain/python", 0644);                        // neither is a file without x bits
  make("bin/python3", 0755);
  make("bin/python", 0755);
  // The first two directories hold a python that must be passed over, and the relative entry must
  // not stop the search before bin.
  const std::string path =
      root.Join("dirs") + ":" + root.Join("plain") + ":relative:" + root.Join("bin");
  auto lookup = [&](const std::string& p, const std::string& name) {
    EnvGetter env = [&](const std::string&) -> std::optional<std::string> { return p; };
    return LookPathPosix(name, env, [](const std::string& f) {
      struct stat st;
      // stat follows symbolic links, so a link to a program counts. One execute bit of the three
      // is enough: 0644 & 0111 is 0, 0755 & 0111 is not.
      return ::stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111);
    });
  };
  EXPECT_EQ(lookup(path, "python"), root.Join("bin/python"));
  EXPECT_EQ(lookup(path, "python3"), root.Join("bin/python3"));
  EXPECT_EQ(lookup(path, "python3.12"), std::nullopt);
  EXPECT_EQ(lookup("", "python"), std::nullopt);
}

}  // namespace
}  // namespace brindle::platform
