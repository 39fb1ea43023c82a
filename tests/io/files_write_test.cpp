// The write side of io/files: what a write refuses to replace, how a failed write leaves the
// target, and the check of a run's outputs.
#include "orvane/io/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orvane/core/errors.h"
#include "test_util.h"

namespace orvane {
namespace {

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const FileError& e) {
    return e.what();
  }
  return "";
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Neither a whole-file write nor an append replaces, follows or blocks on what is not a regular file.
TEST(OutputWrites, NeverReplaceWhatIsNotARegularFile) {
  testing::TempDir tmp;
  std::ofstream(tmp.file("theirs")) << "theirs";
  std::filesystem::create_symlink(tmp.file("theirs"), tmp.file("link"));
  ASSERT_EQ(::mkfifo(tmp.file("fifo").c_str(), 0644), 0);
  std::filesystem::create_directories(tmp.file("folder"));
  struct Case {
    const char* name;
    std::string why;
  };
  for (const Case& c : {Case{"link", "it is a symbolic link"}, {"fifo", "it is a FIFO"}, {"folder", "it is a folder"}}) {
    for (const auto& write : {write_file_whole, append_file}) {
      const std::string e = error_of([&] { write(tmp.file(c.name), "row\n"); });
      EXPECT_NE(e.find(tmp.file(c.name) + "': " + c.why), std::string::npos) << c.name << ": " << e;
    }
  }
  EXPECT_EQ(testing::read_text(tmp.file("theirs")), "theirs");
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"fifo", "folder", "link", "theirs"}));
}

// Past the file-size limit a write fails with its cause, the program goes on (no SIGXFSZ end), no
// temporary file is left, and the file is as it was: a history keeps no half row.
TEST(OutputWrites, FileSizeLimitFailsTheWriteAndKeepsTheFile) {
  testing::TempDir tmp;
  const std::string whole = tmp.file("whole.csv"), history = tmp.file("history.csv");
  std::ofstream(whole) << "earlier\n";
  std::ofstream(history) << "header\nrow 1\n";
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 20;  // bytes: the history's next row passes it part-way
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  const std::string e1 = error_of([&] { write_file_whole(whole, std::string(100, 'x')); });
  const std::string e2 = error_of([&] { append_file(history, "row 2 is a long row of the history\n"); });
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(e1, "cannot write '" + whole + "': File too large");
  EXPECT_EQ(e2, "cannot write '" + history + "': File too large");
  EXPECT_EQ(testing::read_text(whole), "earlier\n");
  EXPECT_EQ(testing::read_text(history), "header\nrow 1\n");
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"history.csv", "whole.csv"}));
  append_file(history, "row 2\n");
  EXPECT_EQ(testing::read_text(history), "header\nrow 1\nrow 2\n");
}

TEST(OutputFolder, RefusesOutputsThatCannotBeWritten) {
  testing::TempDir tmp;
  std::ofstream(tmp.file("a_file")) << "x";
  struct Case {
    const char* name;
    std::string dir;
    std::vector<OutputFile> files;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"two names of one file", tmp.file("out"), {{"--save", "a.csv"}, {"--log", "sub/../a.csv"}},
       tmp.file("out/sub/../a.csv") + "': --save and --log name the same file"},
      {"a name ending in a slash", tmp.file("out"), {{"--save", "run/"}}, "the name ends in a slash"},
      {"a folder under a file", tmp.file("a_file/out"), {{"--save", "x"}},
       "cannot create the folder '" + tmp.file("a_file/out") + "': '" + tmp.file("a_file") + "' is not a folder"},
      {"an empty folder name", "", {{"--save", "x"}}, "cannot create the output directory '': the path is empty"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(error_of([&] { OutputFolder(c.dir, c.files); }).find(c.says), std::string::npos) << c.name;
  }
  EXPECT_FALSE(testing::exists(tmp.file("out")));
}

// The folder (a link to a folder is taken) is made with the folders of the outputs, and held: a
// second run into it is refused while the first lives, and taken once it has ended.
TEST(OutputFolder, MakesAndHoldsTheFolder) {
  testing::TempDir tmp;
  std::filesystem::create_directories(tmp.file("real"));
  std::filesystem::create_directory_symlink(tmp.file("real"), tmp.file("out"));
  {
    OutputFolder first(tmp.file("out"), {{"--save", "sub/model.pkl"}, {"--log", "log.csv"}});
    const std::string e = error_of([&] { OutputFolder second(tmp.file("out"), {{"--save", "x"}}); });
    EXPECT_NE(e.find("the output folder '" + tmp.file("out") + "' is in use"), std::string::npos) << e;
    first.make();
    EXPECT_TRUE(std::filesystem::is_directory(tmp.file("real/sub")));
  }
  EXPECT_EQ(error_of([&] { OutputFolder again(tmp.file("out"), {{"--save", "x"}}); }), "");
  // The probe files are gone.
  EXPECT_EQ(names_in(tmp.file("real")), (std::vector<std::string>{"sub"}));
}

}  // namespace
}  // namespace orvane
