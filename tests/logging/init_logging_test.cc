// init_logging changes process-wide state and may end the process, so every case runs it in a
// child process (a death test) and inspects what the child left behind.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/logging/logging.h"

namespace zududor::logging {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::ExitedWithCode;

// The LOG_ macros are given no target at the call; the lines they write carry this constant's
// value.
constexpr std::string_view kLogTarget = "zududor::test";
// Digits are spelled [0-9] because the pattern is used both by ContainsRegex, whose POSIX syntax
// has no \d, and by std::regex.
constexpr const char* kTimestamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z";

// A file that can't be opened yields an empty string, so callers see a failed match rather than an
// exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  // With the error_code overload a missing directory gives an empty list instead of throwing. The
  // order of entries is unspecified, so callers rely on counts or look at each file.
  for (const auto& entry : fs::directory_iterator(dir, ec)) files.push_back(entry.path());
  return files;
}

// Newlines are dropped, and a final newline adds no empty entry at the end.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Gives each test its own fresh directory, which the child processes write to and the parent reads
// afterwards. TearDown removes it with its contents.
class InitLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "logging_test_XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and dir_ may be
    // set only after it succeeds.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The environment a child starts from; set inside the child so the test process keeps its own.
  static void child_environment(const char* log_dir, const char* level_spec = nullptr) {
    // A null argument removes the variable. Leaving it alone would let a value from the shell that
    // started the tests decide where the child logs.
    if (log_dir) ::setenv("LOG_DIR", log_dir, 1);
    else ::unsetenv("LOG_DIR");
    // An inherited level setting would change which lines the child prints, so null clears this
    // one too.
    if (level_spec) ::setenv("ZUDUDOR_LOG", level_spec, 1);
    else ::unsetenv("ZUDUDOR_LOG");
  }

  std::string dir_;
};

TEST_F(InitLoggingTest, CreatesMissingDirectoriesAndCopiesEveryLineToTheFile) {
  const std::string log_dir = dir_ + "/a/b/c";
  // The anchors tie the pattern to the child's whole standard error, so an extra line, such as the
  // hidden debug one, fails the match. Files outlive the child, which lets the parent check them
  // below.
  EXPECT_EXIT(
      {
        child_environment(log_dir.c_str());
        init_logging("shardnode");
        LOG_INFO("hello {}", 1);
        LOG_DEBUG("hidden by the default level");
        LOG_ERROR("bye");
        std::exit(0);
      },
      ExitedWithCode(0),
      ContainsRegex(std::string("^Logging to ") + log_dir + "/shardnode_[0-9]+\\.log\n" + kTimestamp +
                    " \\[INFO\\] zududor::test: hello 1\n" + kTimestamp + " \\[ERROR\\] zududor::test: bye\n$"));

  const auto files = files_in(log_dir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(shardnode_\d+\.log)")));
  // regex_match must cover the whole content, so this also shows that the "Logging to"
  // announcement goes to standard error but not into the file.
  EXPECT_TRUE(std::regex_match(read_file(files[0]),
                               std::regex(std::string(kTimestamp) + " \\[INFO\\] zududor::test: hello 1\n" +
                                          kTimestamp + " \\[ERROR\\] zududor::test: bye\n")))
      << read_file(files[0]);
}

TEST_F(InitLoggingTest, TrailingSlashDoublesTheSeparator) {
  // The directory and file name are joined with a "/" without looking at the end of LOG_DIR, hence
  // `logs//metadata_`. The file system reads the double slash as one, so the file is found under
  // logs.
  const std::string log_dir = dir_ + "/logs/";
  EXPECT_EXIT(
      {
        child_environment(log_dir.c_str());
        init_logging("metadata");
        std::exit(0);
      },
      ExitedWithCode(0), ContainsRegex("^Logging to " + dir_ + "/logs//metadata_[0-9]+\\.log\n$"));
  EXPECT_EQ(files_in(dir_ + "/logs").size(), 1u);
}

TEST_F(InitLoggingTest, ExistingLogFileIsAppendedNotTruncated) {
  // Two starts within one second share a file name. The child writes an earlier run's line into
  // the files of the current second and the next two before it starts logging.
  EXPECT_EXIT(
      {
        child_environment(dir_.c_str());
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        for (int k = 0; k < 3; ++k) {
          // The temporary stream closes at the end of this statement, so the line is in the file
          // before init_logging opens it.
          std::ofstream(dir_ + "/gateway_" + std::to_string(now + k) + ".log") << "earlier run\n";
        }
        init_logging("gateway");
        LOG_INFO("second run");
        std::exit(0);
      },
      ExitedWithCode(0), ContainsRegex("second run"));

  int appended = 0;
  for (const auto& file : files_in(dir_)) {
    const std::string content = read_file(file);
    // Of the three prepared files only the one whose second matched the start may have grown; the
    // untouched ones are skipped. Had logging picked another name, that file would lack the
    // earlier line and fail the match below.
    if (content == "earlier run\n") continue;
    ++appended;
    EXPECT_TRUE(std::regex_match(content, std::regex(std::string("earlier run\n") + kTimestamp +
                                                     " \\[INFO\\] zududor::test: second run\n")))
        << content;
  }
  EXPECT_EQ(appended, 1);
}

TEST_F(InitLoggingTest, NoUsableLogDirMeansStandardErrorOnly) {
  const std::string not_utf8 = dir_ + "/\xff";
  // The cast gives both list elements one type, which the loop's initializer list needs. The byte
  // \xff never occurs in valid UTF-8, so the second value is set but is treated like an unset one.
  for (const char* log_dir : {static_cast<const char*>(nullptr), not_utf8.c_str()}) {
    EXPECT_EXIT(
        {
          child_environment(log_dir);
          init_logging("shardnode");
          LOG_WARN("stderr only");
          std::exit(0);
        },
        ExitedWithCode(0), ContainsRegex(std::string("^") + kTimestamp + " \\[WARN\\] zududor::test: stderr only\n$"));
  }
  // The invalid name must not lead to a directory being created either.
  EXPECT_TRUE(files_in(dir_).empty());
}

// The bare `warn` covers zududor::other, so its info line is dropped, while the directive for
// zududor::test lets debug through but not trace.
TEST_F(InitLoggingTest, LevelVariableRefinesTheDefault) {
  EXPECT_EXIT(
      {
        child_environment(nullptr, "warn,zududor::test=debug");
        init_logging("shardnode");
        LOG_DEBUG("kept debug");
        LOG_TRACE("dropped trace");
        ZUDUDOR_LOG_AT(Level::Info, "zududor::other", "dropped info");
        ZUDUDOR_LOG_AT(Level::Warn, "zududor::other", "kept warn");
        std::exit(0);
      },
      ExitedWithCode(0),
      ContainsRegex(std::string("^") + kTimestamp + " \\[DEBUG\\] zududor::test: kept debug\n" + kTimestamp +
                    " \\[WARN\\] zududor::other: kept warn\n$"));
}

TEST_F(InitLoggingTest, SetUpFailuresStopTheProgram) {
  const std::string regular_file = dir_ + "/file";
  std::ofstream(regular_file) << "not a directory\n";
  struct Case {
    std::string log_dir;
    const char* tag;
    std::string message;
  };
  // The first two rows put a regular file where a directory is needed, as LOG_DIR itself and as
  // its parent. In the third LOG_DIR exists, but the slash in the tag points into a subdirectory
  // that init_logging does not create, so opening the file fails instead.
  const Case cases[] = {
      {regular_file, "shardnode", "^failed to create LOG_DIR " + regular_file + ": .+\n$"},
      {regular_file + "/sub", "shardnode", "^failed to create LOG_DIR " + regular_file + "/sub: Not a directory\n$"},
      {dir_, "missing/shardnode",
       "^failed to open log file " + dir_ + "/missing/shardnode_[0-9]+\\.log: No such file or directory\n$"},
  };
  for (const auto& c : cases) {
    // If init_logging returned, the child would log a line and exit with 0, so both the exit code
    // and the anchored message would give it away.
    EXPECT_EXIT(
        {
          child_environment(c.log_dir.c_str());
          init_logging(c.tag);
          LOG_INFO("must not be reached");
          std::exit(0);
        },
        ExitedWithCode(1), ContainsRegex(c.message))
        << c.log_dir << " " << c.tag;
  }
  // Only the regular file made above remains: no failed start left a log file or directory behind.
  EXPECT_EQ(files_in(dir_).size(), 1u);
}

TEST_F(InitLoggingTest, ConcurrentLinesStayWholeInBothOutputs) {
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  const std::string log_dir = dir_ + "/logs";
  const std::string stderr_copy = dir_ + "/stderr.txt";
  // A long payload makes it likelier that a line written in several pieces would be cut by another
  // thread's output.
  const std::string payload(200, 'x');
  EXPECT_EXIT(
      {
        const int fd = ::open(stderr_copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDERR_FILENO);
        child_environment(log_dir.c_str());
        init_logging("shardnode");
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
          // The thread number is captured by value because the loop changes t while earlier
          // threads are already running.
          threads.emplace_back([&, t] {
            // Waiting until all eight threads have arrived makes their writes overlap instead of
            // letting early threads finish alone.
            start.arrive_and_wait();
            for (int i = 0; i < kLines; ++i) LOG_INFO("thread {} line {} {}", t, i, payload);
          });
        }
        for (auto& thread : threads) thread.join();
        std::exit(0);
      },
      ExitedWithCode(0), "");

  // One digit is enough for the thread number, which runs from 0 to 7.
  const std::regex line_shape(std::string(kTimestamp) + " \\[INFO\\] zududor::test: thread ([0-9]) line ([0-9]+) " +
                              payload);
  // Two lines mixed together break the shape, a repeated line fails the insert, and a lost one
  // leaves fewer than 8 * 400 = 3200 pairs. ASSERT_TRUE leaves only this lambda, so the checks
  // after the call still run.
  const auto check_lines = [&](const std::vector<std::string>& lines) {
    std::set<std::pair<int, int>> seen;
    for (const auto& line : lines) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(line, match, line_shape)) << line;
      EXPECT_TRUE(seen.emplace(std::stoi(match[1]), std::stoi(match[2])).second) << line;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
  };

  const auto files = files_in(log_dir);
  ASSERT_EQ(files.size(), 1u);
  check_lines(lines_of(read_file(files[0])));

  auto stderr_lines = lines_of(read_file(stderr_copy));
  ASSERT_FALSE(stderr_lines.empty());
  EXPECT_EQ(stderr_lines.front(), "Logging to " + files[0].string());
  // The announcement exists only on standard error and does not fit the line shape, so it is
  // removed before the same check is applied.
  stderr_lines.erase(stderr_lines.begin());
  check_lines(stderr_lines);
}

}  // namespace
}  // namespace zududor::logging
