// The remover of ended jobs' directories: a directory leaves its place at once,
// is gone by the remover's end at the latest, and nothing outside its own folder
// is ever removed through a link.
#include "venv/remover.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/run_binary.h"

namespace brindle {
namespace {

namespace fs = std::filesystem;

// A project directory with a file, and a link to a folder outside it.
void MakeProject(const std::string& dir, const std::string& outside) {
  fs::create_directories(dir + "/.venv/bin");
  testing::WriteFile(dir + "/.venv/bin/python", "x");
  std::error_code ec;
  fs::create_directory_symlink(outside, dir + "/link", ec);  // not on every Windows account
}

TEST(DirectoryRemoverTest, ADirectoryLeavesAtOnceAndIsGoneByTheEnd) {
  struct Case {
    const char* what;
    std::size_t max_waiting;
  } cases[] = {
      {"queued for the remover's thread", DirectoryRemover::kMaxWaiting},
      {"removed by the caller: the queue is full", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir base, outside;
    testing::WriteFile(outside.Join("keep"), "kept");
    const std::string folder = base.Join(".removed");
    {
      DirectoryRemover remover(folder, c.max_waiting);
      for (const char* id : {"job-1", "job-2"}) {
        MakeProject(base.Join(id), outside.path());
        remover.Remove(base.Join(id));
        EXPECT_FALSE(fs::exists(fs::symlink_status(base.Join(id)))) << id << " is free again";
      }
      remover.Remove(base.Join("never-made"));
    }
    EXPECT_FALSE(fs::exists(folder)) << "the folder goes with the remover";
    EXPECT_EQ(testing::ReadFile(outside.Join("keep")), "kept") << "a link's target is not entered";
  }
}

TEST(DirectoryRemoverTest, AnEarlierRunnersLeftoversAreRemoved) {
  testing::TempDir base;
  const std::string folder = base.Join(".removed");
  fs::create_directories(folder + "/1/.venv");
  testing::WriteFile(folder + "/1/.venv/file", "x");
  { DirectoryRemover remover(folder); }
  EXPECT_FALSE(fs::exists(folder));
}

#ifndef _WIN32
// A folder replaced by a link to somewhere else: what lies there stays, and the
// directories are removed in their place.
TEST(DirectoryRemoverTest, AFolderThatIsALinkIsNeverEmptied) {
  testing::TempDir base, elsewhere;
  testing::WriteFile(elsewhere.Join("precious"), "kept");
  const std::string folder = base.Join(".removed");
  fs::create_directory_symlink(elsewhere.path(), folder);
  {
    DirectoryRemover remover(folder);
    MakeProject(base.Join("job"), elsewhere.path());
    remover.Remove(base.Join("job"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(base.Join("job"))));
  }
  EXPECT_EQ(testing::ReadFile(elsewhere.Join("precious")), "kept");
  EXPECT_TRUE(fs::is_symlink(folder));
}
#endif

}  // namespace
}  // namespace brindle
