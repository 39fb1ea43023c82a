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
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvane/core/errors.h"
#include "test_util.h"

namespace orvane {
namespace {

using testing::error_of;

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

// A symbolic link to nothing is no folder a run can make or write in, whether it is the folder, one on
// the way up to it or the folder of an output: refused with the link and where it points, before
// anything is made. A link to a folder that exists is taken.
TEST(OutputFolder, RefusesLinksToNothing) {
  testing::TempDir tmp;
  std::filesystem::create_directories(tmp.file("there"));
  std::filesystem::create_directories(tmp.file("real"));
  std::filesystem::create_symlink("nowhere/x", tmp.file("dangling"));
  std::filesystem::create_symlink("../nowhere", tmp.file("there/sub"));
  std::filesystem::create_directory_symlink(tmp.file("real"), tmp.file("to_real"));
  auto through = [&](const std::string& folder, const std::string& link, const std::string& target) {
    return "cannot create the folder '" + tmp.file(folder) + "': '" + tmp.file(link) + "' is a symbolic link to '" +
           target + "', which does not exist";
  };
  struct Case {
    const char* name;
    std::string dir;
    std::vector<OutputFile> files;
    std::string says;  // "" where the run may go on
  };
  const std::vector<Case> cases = {
      {"the output folder", tmp.file("dangling"), {{"--save", "x"}}, through("dangling", "dangling", "nowhere/x")},
      {"the output folder named with a slash", tmp.file("dangling/"), {{"--save", "x"}},
       through("dangling/", "dangling", "nowhere/x")},
      {"a link on the way up", tmp.file("dangling/run/a"), {{"--save", "x"}},
       through("dangling/run/a", "dangling", "nowhere/x")},
      {"the folder of an output", tmp.file("there"), {{"--log", "log.csv"}, {"--save", "sub/x.pth"}},
       through("there/sub", "there/sub", "../nowhere")},
      {"a link on the way up to an output named elsewhere", tmp.file("there"),
       {{"--log", tmp.file("dangling/logs/log.csv")}}, through("dangling/logs", "dangling", "nowhere/x")},
      {"a link to a folder that exists", tmp.file("to_real"), {{"--save", "sub/x.pth"}}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { OutputFolder(c.dir, c.files).make(); }), c.says) << c.name;
  }
  EXPECT_FALSE(testing::exists(tmp.file("nowhere")));
  EXPECT_EQ(names_in(tmp.file("there")), (std::vector<std::string>{"sub"}));
  EXPECT_TRUE(std::filesystem::is_directory(tmp.file("real/sub")));
}

// What comes to stand where the folder is to be made after the check is no folder once links are
// followed, though mkdir finds it there: make() refuses it.
TEST(OutputFolder, MakeRefusesWhatStandsWhereTheFolderGoes) {
  testing::TempDir tmp;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"a link to nothing", [](const std::string& at) { std::filesystem::create_symlink("nowhere", at); },
       "is a symbolic link to 'nowhere', which does not exist"},
      {"a file", [](const std::string& at) { std::ofstream(at) << "x"; }, "is not a folder"},
  };
  for (const Case& c : cases) {
    const std::string dir = tmp.file(c.name);
    OutputFolder outputs(dir, {{"--save", "x"}});
    c.plant(dir);
    EXPECT_EQ(error_of([&] { outputs.make(); }), "cannot create the folder '" + dir + "': '" + dir + "' " + c.why)
        << c.name;
  }
}

// An output is held against the run's inputs as files: one path once links are followed, or one
// device and inode; a file of the same name elsewhere is another file.
TEST(OutputFolder, FindsOutputsThatAreInputs) {
  testing::TempDir tmp;
  std::filesystem::create_directories(tmp.file("in"));
  std::ofstream(tmp.file("in/gt.mat")) << "labels";
  std::ofstream(tmp.file("elsewhere.mat")) << "labels";
  std::filesystem::create_hard_link(tmp.file("in/gt.mat"), tmp.file("in/hard.mat"));
  std::filesystem::create_symlink(tmp.file("in/gt.mat"), tmp.file("gt_link.mat"));
  std::filesystem::create_directory_symlink(tmp.file("in"), tmp.file("in_link"));
  struct Case {
    const char* name;
    std::string dir, output, input;
    bool same;
  };
  const std::vector<Case> cases = {
      {"the same path", tmp.path(), "in/gt.mat", tmp.file("in/gt.mat"), true},
      {"another spelling", tmp.file("in/new/.."), "gt.mat", tmp.file("in/gt.mat"), true},
      {"through a linked folder", tmp.file("in_link"), "gt.mat", tmp.file("in/gt.mat"), true},
      {"the input a link to the output", tmp.file("in"), "gt.mat", tmp.file("gt_link.mat"), true},
      {"a hard link", tmp.file("in"), "hard.mat", tmp.file("in/gt.mat"), true},
      {"not there yet, one path", tmp.file("new"), "x.mat", tmp.file("new/x.mat"), true},
      {"the same name elsewhere", tmp.path(), "elsewhere.mat", tmp.file("in/elsewhere.mat"), false},
      {"one name, two files", tmp.path(), "elsewhere.mat", tmp.file("in/gt.mat"), false},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> clash = output_over_input(c.dir, {{"--log", "a.csv"}, {"--save", c.output}},
                                                               {{"--data", tmp.file("cube.mat")}, {"--gt", c.input}});
    EXPECT_EQ(clash.has_value(), c.same) << c.name << ": " << clash.value_or("");
    if (clash) {
      EXPECT_EQ(*clash, "cannot write '" + join_path(c.dir, c.output) + "' (--save): it is the --gt file '" + c.input +
                            "', and a run never writes over its own inputs");
    }
  }
}

// The folder (a link to a folder is taken) is made with the folders of the outputs, and held with
// every folder an output lies in: a second run writing into one is refused while the first lives,
// and goes on once it has ended. One folder under two names is held once.
TEST(OutputFolder, MakesAndHoldsTheFolders) {
  testing::TempDir tmp;
  std::filesystem::create_directories(tmp.file("real"));
  std::filesystem::create_directories(tmp.file("weights"));
  std::filesystem::create_directory_symlink(tmp.file("real"), tmp.file("out"));
  const std::vector<OutputFile> files = {
      {"--save", tmp.file("weights/model.pkl")}, {"--log", "log.csv"}, {"--ssm_save", "sub/enc.pt"},
      {"the test results", tmp.file("real/test_results.csv")}, {"the report", "../weights/report.csv"}};
  {
    OutputFolder first(tmp.file("out"), files);
    const std::string e = error_of([&] { OutputFolder second(tmp.file("out"), {{"--save", "x"}}); });
    EXPECT_NE(e.find("the output folder '" + tmp.file("out") + "' is in use"), std::string::npos) << e;
    const std::string e2 =
        error_of([&] { OutputFolder second(tmp.file("other"), {{"--save", tmp.file("weights/model.pkl")}}); });
    EXPECT_EQ(e2, "the folder '" + tmp.file("weights") + "' of --save '" + tmp.file("weights/model.pkl") +
                      "' is in use: another run is writing into it (it holds the folder's lock); wait for it to end "
                      "or give --save another folder");
    first.make();
    EXPECT_TRUE(std::filesystem::is_directory(tmp.file("real/sub")));
    // A folder made by make() is held as well.
    const std::string e3 = error_of([&] { OutputFolder second(tmp.file("other"), {{"--log", tmp.file("out/sub/log")}}); });
    EXPECT_NE(e3.find("the folder '" + tmp.file("out/sub") + "' of --log"), std::string::npos) << e3;
  }
  EXPECT_EQ(error_of([&] { OutputFolder again(tmp.file("other"), files); }), "");
  // The probe files are gone, and the refused runs made nothing.
  EXPECT_EQ(names_in(tmp.file("real")), (std::vector<std::string>{"sub"}));
  EXPECT_FALSE(testing::exists(tmp.file("other")));
}

// A run that ends by an error removes the folders it made while they are empty, and nothing else.
TEST(OutputFolder, RemovesTheEmptyFoldersItMadeOnAnError) {
  testing::TempDir tmp;
  std::filesystem::create_directories(tmp.file("there"));
  auto fail_after = [&](const std::string& dir, const std::vector<OutputFile>& files,
                        const std::function<void()>& work) {
    try {
      OutputFolder outputs(dir, files);
      outputs.make();
      work();
      throw FileError("the run failed");
    } catch (const FileError&) {
    }
  };
  fail_after(tmp.file("there/a/b"), {{"--save", "c/model.pkl"}, {"--log", tmp.file("logs/log.csv")}}, [] {});
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"there"}));
  EXPECT_EQ(names_in(tmp.file("there")), (std::vector<std::string>{}));
  // A file written before the error keeps its folders; the empty ones made beside it go.
  fail_after(tmp.file("new/run"), {{"--save", "model.pkl"}, {"--log", "sub/log.csv"}},
             [&] { write_file_whole(tmp.file("new/run/model.pkl"), "weights"); });
  EXPECT_EQ(names_in(tmp.file("new/run")), (std::vector<std::string>{"model.pkl"}));
  // A run that ends well keeps what it made.
  {
    OutputFolder outputs(tmp.file("kept"), {{"--save", "model.pkl"}});
    outputs.make();
  }
  EXPECT_TRUE(std::filesystem::is_directory(tmp.file("kept")));
}

}  // namespace
}  // namespace orvane
