// `orvane train` stopped by SIGINT or SIGTERM at various moments, some of them while an output file
// is being written: every file already there stays whole and readable, and no temporary file is
// left beside the outputs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "orvane/io/archive.h"
#include "orvane/ruru/bundle.h"
#include "test_util.h"

namespace orvane {
namespace {

const char* kTemporaryPrefix = ".orvane-write-";

class TrainInterrupt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scene_ = new testing::TempDir();
    testing::make_scene(scene_->path(), "--height 32 --width 32 --bands 8 --classes 3");
  }
  static void TearDownTestSuite() {
    delete scene_;
    scene_ = nullptr;
  }

  // Starts `orvane train` in the background, writing into `out`; returns its process id.
  static pid_t start(const std::string& out) {
    return start_program({ORVANE_BIN, "train", "--data", scene_->file("scene.mat"), "--gt",
                          scene_->file("scene_gt.mat"), "--epochs", "400", "--lr", "0.01", "--num_filters", "2",
                          "--num_blocks", "2", "--base_filters", "16", "--out-dir", out});
  }

  // A small tree run into `out`: encoder file, history, bundle, result file and class report.
  static pid_t start_tree_run(const std::string& out, const std::string& seed) {
    return start_program({ORVANE_BIN, "grovecmd", "--data", scene_->file("scene.mat"), "--gt",
                          scene_->file("scene_gt.mat"), "--epochs", "2", "--forests", "1", "--leaf_forests", "1",
                          "--val_interval", "1", "--min_epochs", "0", "--num_filters", "1", "--num_blocks", "1",
                          "--base_filters", "2", "--d_model", "4", "--d_state", "2", "--ssm_epochs", "1",
                          "--seed", seed, "--out-dir", out});
  }

  static pid_t start_program(const std::vector<std::string>& args) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("OMP_NUM_THREADS", "1", 1);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return pid;
  }

  static inline testing::TempDir* scene_ = nullptr;
};

// The rows of a training log, or a failure when the text is not a header and whole rows.
std::vector<std::string> log_rows(const std::string& text) {
  std::vector<std::string> rows;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    EXPECT_NE(end, std::string::npos) << "a row is cut short: " << text.substr(at);
    if (end == std::string::npos) break;
    rows.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  EXPECT_FALSE(rows.empty());
  if (!rows.empty()) {
    EXPECT_EQ(rows[0].rfind("epoch,train_loss,val_loss,", 0), 0u) << rows[0];
  }
  for (size_t i = 1; i < rows.size(); ++i) {
    EXPECT_EQ(std::count(rows[i].begin(), rows[i].end(), ','), 9) << rows[i];
    EXPECT_EQ(rows[i].substr(0, rows[i].find(',')), std::to_string(10 * i)) << rows[i];
  }
  return rows;
}

// What a stopped run leaves: a whole log (whose rows begin with those seen before the signal), a
// weights file that loads when one was there, nothing else.
void expect_whole_outputs(const testing::TempDir& out, const std::string& log_before, bool weights_before) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(out.path())) {
    names.push_back(entry.path().filename().string());
    EXPECT_NE(names.back().rfind(kTemporaryPrefix, 0), 0u) << "temporary file left: " << names.back();
  }
  ASSERT_TRUE(testing::exists(out.file("training_log.csv")));
  const std::string log = testing::read_text(out.file("training_log.csv"));
  log_rows(log);
  EXPECT_EQ(log.substr(0, log_before.size()), log_before);
  if (weights_before) {
    ASSERT_TRUE(testing::exists(out.file("best_model.pth")));
  }
  if (testing::exists(out.file("best_model.pth"))) {
    ParamMap weights;
    EXPECT_NO_THROW(weights = load_param_map(out.file("best_model.pth")));
    EXPECT_GT(weights.size(), 100u);
  }
  EXPECT_FALSE(testing::exists(out.file("test_results.csv")));
}

// Sends `sig` to `pid` as soon as the n-th temporary file appears in the folder `watch` watches,
// then runs `right_after`; closes `watch`. False (the run killed) when fewer writes came in two minutes.
bool signal_at_write(int watch, pid_t pid, int nth, int sig, const std::function<void()>& right_after) {
  int seen = 0;
  bool signalled = false;
  alignas(inotify_event) char buffer[4096];
  while (!signalled) {
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) break;
    ssize_t n = ::read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n && !signalled;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->len == 0 || std::strncmp(e->name, kTemporaryPrefix, std::strlen(kTemporaryPrefix)) != 0) continue;
      if (++seen < nth) continue;
      ::kill(pid, sig);
      signalled = true;
      right_after();
    }
  }
  ::close(watch);
  if (!signalled) ::kill(pid, SIGKILL);
  return signalled;
}

int wait_for_signal_end(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

// Between writes: once the log holds a few rows.
TEST_F(TrainInterrupt, SignalDuringTrainingLeavesFinishedRowsAndWeights) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    testing::TempDir out;
    pid_t pid = start(out.path());
    ASSERT_GT(pid, 0);
    std::string log;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      log = testing::read_text(out.file("training_log.csv"));
      if (std::count(log.begin(), log.end(), '\n') >= 3) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, sig);
    EXPECT_EQ(wait_for_signal_end(pid), sig);
    ASSERT_GE(std::count(log.begin(), log.end(), '\n'), 3) << "the run wrote too few rows in time";
    expect_whole_outputs(out, log, true);
  }
}

// While a file is being written: the signal goes out as soon as the n-th temporary file appears
// (the first is the log's header, then the log and the weights at each improving validation).
TEST_F(TrainInterrupt, SignalDuringASaveLeavesEarlierFilesWhole) {
  for (int nth : {1, 2, 3, 4, 5, 6}) {
    const int sig = nth % 2 ? SIGTERM : SIGINT;
    SCOPED_TRACE("signal " + std::string(strsignal(sig)) + " at write " + std::to_string(nth));
    testing::TempDir out;
    int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0) GTEST_SKIP() << "no inotify: " << std::strerror(errno);
    ASSERT_GE(::inotify_add_watch(watch, out.path().c_str(), IN_CREATE), 0);
    pid_t pid = start(out.path());
    ASSERT_GT(pid, 0);
    std::string log;
    bool weights = false;
    const bool signalled = signal_at_write(watch, pid, nth, sig, [&] {
      // What stood before this write (it may have finished before the signal arrived).
      log = testing::read_text(out.file("training_log.csv"));
      weights = testing::exists(out.file("best_model.pth"));
    });
    EXPECT_EQ(wait_for_signal_end(pid), sig);
    ASSERT_TRUE(signalled) << "the run made too few writes in time";
    if (nth == 1) {
      // The first write is the log's header: stopped there, the run may leave no file at all.
      for (const auto& entry : std::filesystem::directory_iterator(out.path()))
        EXPECT_NE(entry.path().filename().string().rfind(kTemporaryPrefix, 0), 0u);
      if (testing::exists(out.file("training_log.csv"))) expect_whole_outputs(out, "", false);
      continue;
    }
    expect_whole_outputs(out, log, weights);
  }
}

// A tree run stopped at its first writes (the encoder file, the bundle, the result file) leaves the
// earlier run's bundle as it was, or the new one whole, and no temporary file.
TEST_F(TrainInterrupt, TreeRunStoppedDuringASaveKeepsTheEarlierBundle) {
  testing::TempDir out;
  pid_t first = start_tree_run(out.path(), "42");
  int status = 0;
  ::waitpid(first, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first tree run failed";
  const std::string earlier = testing::read_text(out.file("ruru_models.pkl"));
  for (int nth : {1, 2, 3}) {
    const int sig = nth % 2 ? SIGTERM : SIGINT;
    SCOPED_TRACE("signal " + std::string(strsignal(sig)) + " at write " + std::to_string(nth));
    int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0) GTEST_SKIP() << "no inotify: " << std::strerror(errno);
    ASSERT_GE(::inotify_add_watch(watch, out.path().c_str(), IN_CREATE), 0);
    pid_t pid = start_tree_run(out.path(), "7");
    ASSERT_GT(pid, 0);
    const bool signalled = signal_at_write(watch, pid, nth, sig, [] {});
    EXPECT_EQ(wait_for_signal_end(pid), sig);
    ASSERT_TRUE(signalled) << "the run made too few writes in time";
    for (const auto& entry : std::filesystem::directory_iterator(out.path())) {
      EXPECT_NE(entry.path().filename().string().rfind(kTemporaryPrefix, 0), 0u) << entry.path();
    }
    // Stopped while the encoder file was written, the run never reached its bundle.
    if (nth == 1) {
      EXPECT_EQ(testing::read_text(out.file("ruru_models.pkl")), earlier);
    }
    EXPECT_NO_THROW(read_bundle(out.file("ruru_models.pkl")));
  }
}

}  // namespace
}  // namespace orvane
