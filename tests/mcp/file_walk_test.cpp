// Folder walks on real trees in a temporary folder: what git would leave out, binary and large
// files, links inside and out, a FIFO (which must not block the walk), text that is not UTF-8,
// the rules of folders above the walked one, each limit, and the named paths that cannot be used.
#include "mcp/file_walk.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tavrik::mcp;
using file_walk::File;
using file_walk::Limits;
using file_walk::MAX_FILE_BYTES;
using file_walk::PathError;
using file_walk::read_file;
using file_walk::Walk;

namespace {

class FileWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavrik-walk-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& relative, const std::string& content) {
    const fs::path path = dir_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  std::vector<std::string> relative_paths(const Walk& walk, const fs::path& base) const {
    std::vector<std::string> out;
    for (const File& file : walk.files) out.push_back(fs::path(file.path).lexically_relative(base));
    return out;
  }

  fs::path dir_;
};

}  // namespace

TEST_F(FileWalk, LeavesOutWhatGitWouldAndWhatCannotBeReadAsText) {
  const fs::path root = dir_ / "root";
  write("root/.git/config", "[core]\n");
  write("root/.gitignore", "*.log\nbuild/\n!keep.log\n");
  write("root/a.py", "def a():\n    return 1\n");
  write("root/b.log", "noise\n");
  write("root/keep.log", "kept\n");
  write("root/build/x.py", "def x(): pass\n");
  write("root/sub/.gitignore", "secret.txt\n");
  write("root/sub/secret.txt", "hidden\n");
  write("root/sub/c.js", "function c() {}\n");
  write("root/bin.dat", std::string("ab\0cd", 5));
  write("root/big.txt", std::string(MAX_FILE_BYTES + 1, 'x'));
  write("root/latin1.txt", "caf\xe9\n");
  write("outside/secret.py", "def outside(): pass\n");
  fs::create_symlink(dir_ / "outside/secret.py", root / "link_out");
  fs::create_symlink(root / "sub/c.js", root / "link_in");
  fs::create_directory_symlink(root / "sub", root / "dirlink");
  fs::create_symlink(root / "missing", root / "dangling");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);

  const Walk walk = file_walk::walk({root.string()});
  // The link to sub/c.js is read under its own name, and c.js itself is not read twice.
  EXPECT_EQ(relative_paths(walk, root),
            (std::vector<std::string>{".gitignore", "a.py", "keep.log", "latin1.txt", "link_in",
                                      "sub/.gitignore"}));
  EXPECT_EQ(walk.files[4].content, "function c() {}\n");
  EXPECT_EQ(walk.files[3].content, "caf\xef\xbf\xbd\n");  // U+FFFD for the Latin-1 byte
  EXPECT_EQ(walk.ignored, 3u);                            // b.log, build/, sub/secret.txt
  EXPECT_EQ(walk.binary, 1u);
  EXPECT_EQ(walk.too_large, 1u);
  EXPECT_EQ(walk.links_not_followed, 3u);  // out of the folder, to a folder, dangling
  EXPECT_EQ(walk.unreadable, 1u);          // the FIFO
  EXPECT_TRUE(walk.cut.empty());
  std::uint64_t bytes = 0;
  for (const File& file : walk.files) bytes += file.content.size();
  EXPECT_EQ(walk.bytes, bytes - 2);  // counted as read; the replacement is longer by two bytes
}

TEST_F(FileWalk, RulesOfTheFoldersAboveApplyUpToTheTopOfTheRepository) {
  write("above/.gitignore", "*.py\n");  // outside the repository: not git's business
  write("above/repo/.git/HEAD", "ref: refs/heads/main\n");
  write("above/repo/.gitignore", "gen/\n*.tmp\n");
  write("above/repo/src/.gitignore", "!keep.tmp\n");
  write("above/repo/src/gen/x.py", "x = 1\n");
  write("above/repo/src/y.tmp", "y\n");
  write("above/repo/src/keep.tmp", "k\n");
  write("above/repo/src/z.py", "z = 1\n");
  const fs::path src = dir_ / "above/repo/src";
  const Walk walk = file_walk::walk({src.string()});
  EXPECT_EQ(relative_paths(walk, src),
            (std::vector<std::string>{".gitignore", "keep.tmp", "z.py"}));
  EXPECT_EQ(walk.ignored, 2u);
}

TEST_F(FileWalk, NamedFilesComeAsTheyAreInTheOrderGiven) {
  write("b.py", "b = 1\n");
  write("a.py", "a = 1\n");
  write(".gitignore", "*.py\n");  // names given outright are not subject to the rules
  const Walk walk = file_walk::walk(
      {(dir_ / "b.py").string(), (dir_ / "a.py").string(), (dir_ / "b.py").string()});
  EXPECT_EQ(relative_paths(walk, dir_), (std::vector<std::string>{"b.py", "a.py"}));
}

TEST_F(FileWalk, EachLimitEndsTheWalkAndSaysSo) {
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"})
    write(std::string("t/") + name, "12345\n");
  const std::string tree = (dir_ / "t").string();
  struct Row {
    Limits limits;
    std::size_t files;
    std::string cut;
  };
  Limits files;
  files.max_files = 2;
  Limits bytes;
  bytes.max_bytes = 13;
  Limits entries;
  entries.max_entries = 3;
  Limits time;
  time.max_time = std::chrono::seconds(0);
  const Row rows[] = {
      {files, 2, "the limit of 2 files"},
      {bytes, 2, "the limit of 13 bytes read"},
      {entries, 3, "the limit of 3 folder entries"},
      {time, 0, "the time limit of 0 s"},
      {Limits{}, 4, ""},
  };
  for (const Row& row : rows) {
    const Walk walk = file_walk::walk({tree, (dir_ / "t/a.txt").string()}, row.limits);
    EXPECT_EQ(walk.files.size(), row.files) << row.cut;
    EXPECT_EQ(walk.cut, row.cut);
  }
}

TEST_F(FileWalk, NamedPathsThatCannotBeUsedAreRefusedWithTheReason) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  write("doc.pdf", std::string(100, 'x'));
  struct Row {
    std::string path;
    std::string message;
  };
  const Row rows[] = {
      {"relative/path", "'relative/path' is not an absolute path: give the full path, from /"},
      {(dir_ / "nope").string(), "'" + (dir_ / "nope").string() + "' does not exist"},
      {(dir_ / "doc.pdf/x").string(), "'" + (dir_ / "doc.pdf/x").string() + "' does not exist"},
      {(dir_ / "fifo").string(),
       "'" + (dir_ / "fifo").string() + "' is neither a file nor a folder"},
  };
  for (const Row& row : rows) {
    try {
      file_walk::walk({row.path});
      ADD_FAILURE() << row.path << " was accepted";
    } catch (const PathError& e) {
      EXPECT_EQ(std::string(e.what()), row.message);
    }
  }
  EXPECT_EQ(read_file((dir_ / "doc.pdf").string(), 100), std::string(100, 'x'));
  EXPECT_THROW(read_file((dir_ / "doc.pdf").string(), 99), PathError);
  EXPECT_THROW(read_file(dir_.string(), 1000), PathError);
  EXPECT_THROW(read_file((dir_ / "fifo").string(), 1000), PathError);
}
