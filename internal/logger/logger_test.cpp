/*
 * Checks the exact bytes of log records, the shortening of source paths, and which files the
 * install log agrees to open. The format tests call Logger::Format with the fixed time kNow, so
 * their results do not depend on the clock. The tests that call InitLogger change the logger that
 * the free functions Debug and Info write through, and end by calling it again with a null writer.
 * The install log test puts real files, links and FIFOs in a temporary directory and compares what
 * stands at a path before and after OpenInstallLog.
 */
#include "internal/logger/logger.h"

#include <gtest/gtest.h>
#include <time.h>

#include <functional>
#include <thread>
#include <vector>

#include "internal/core/env.h"
#include "tests/support/support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fenwarde::logger {
namespace {

// 2026-12-15T02:48:13.123456789Z
constexpr std::int64_t kNow = 1797302893123456789LL;

class LoggerTest : public ::testing::Test {
 protected:
  // tz_ is a member, so it is constructed before SetUp runs; tzset() then makes the C library read
  // TZ again. The expected times below are written in UTC.
  void SetUp() override { tzset(); }
  env::Scoped tz_{"TZ", "UTC"};
};

TEST_F(LoggerTest, TextRecordsExact) {
  Logger l(std::make_shared<StringWriter>(), Form::Text, Level::Info);
  // Format is given a source location here too, but no expected text line holds it; only the JSON
  // record shows it.
  std::source_location loc = std::source_location::current();
  struct Case {
    const char* name;
    Level level;
    std::string msg;
    std::vector<Attr> attrs;
    std::string want;
  } cases[] = {
      {"bare", Level::Info, "hello", {}, "time=2026-12-15T02:48:13.123Z level=INFO msg=hello\n"},
      {"spaces quoted", Level::Error, "disk space is low", {{"error", "/ has 5 bytes of space left, exiting"}},
       "time=2026-12-15T02:48:13.123Z level=ERROR msg=\"disk space is low\" error=\"/ has 5 bytes of space left, "
       "exiting\"\n"},
      {"equals and quote", Level::Warn, "m", {{"a", "x=y"}, {"b", "say \"hi\""}, {"c", "plain/path"}},
       "time=2026-12-15T02:48:13.123Z level=WARN msg=m a=\"x=y\" b=\"say \\\"hi\\\"\" c=plain/path\n"},
      {"control and empty", Level::Info, "m", {{"a", "line\nfeed"}, {"b", ""}, {"c", "tab\t"}},
       "time=2026-12-15T02:48:13.123Z level=INFO msg=m a=\"line\\nfeed\" b=\"\" c=\"tab\\t\"\n"},
      {"numbers and bools", Level::Info, "m", {{"http_status", 503}, {"ok", true}},
       "time=2026-12-15T02:48:13.123Z level=INFO msg=m http_status=503 ok=true\n"},
      {"error attribute", Level::Error, "m", {{"error", fenwarde::Error("boom")}},
       "time=2026-12-15T02:48:13.123Z level=ERROR msg=m error=boom\n"},
      {"non-ASCII printable bare", Level::Info, "m", {{"a", "h\xc3\xa9"}},
       "time=2026-12-15T02:48:13.123Z level=INFO msg=m a=h\xc3\xa9\n"},
      {"backslash bare", Level::Info, "m", {{"a", "C:\\x"}}, "time=2026-12-15T02:48:13.123Z level=INFO msg=m a=C:\\x\n"},
  };
  // Blanks, "=", double quotes, control characters and an empty value bring quotes; a backslash
  // alone or a UTF-8 letter does not. The time keeps three decimals: .123456789 gives .123.
  for (const auto& c : cases) {
    EXPECT_EQ(l.Format(c.level, c.msg, c.attrs, loc, kNow), c.want) << c.name;
  }
}

TEST_F(LoggerTest, JSONRecordExact) {
  Logger l(std::make_shared<StringWriter>(), Form::JSON, Level::Debug);
  std::source_location loc = std::source_location::current();
  // One value of each JSON kind used here: the string needs escapes for its quotes and line feed,
  // while the number and the bool must come out without quotes.
  std::vector<Attr> attrs{{"error", "a \"b\"\n"}, {"http_status", 401}, {"ok", false}};
  std::string got = l.Format(Level::Debug, "failed to send", attrs, loc, kNow);
  // The line number comes from loc, so adding lines above does not break the test. The function
  // name is built by TEST_F from the fixture's and the test's names, so renaming either means
  // changing this string. Unlike the text form, the time keeps all nine decimals.
  std::string want = "{\"time\":\"2026-12-15T02:48:13.123456789Z\",\"level\":\"DEBUG\",\"source\":{\"function\":\"" +
                     std::string("fenwarde::logger::{anonymous}::LoggerTest_JSONRecordExact_Test::TestBody") +
                     "\",\"file\":\"internal/logger/logger_test.cpp\",\"line\":" + std::to_string(loc.line()) +
                     "},\"msg\":\"failed to send\",\"error\":\"a \\\"b\\\"\\n\",\"http_status\":401,\"ok\":false}\n";
  EXPECT_EQ(got, want) << "the source file relative to the project root";
}

// Leading "./" and "../" steps, however many, are dropped, since the path a compiler records
// depends on the directory the build ran in. A path that has none stays as it is.
TEST(SourcePath, RelativeToTheProjectRoot) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cmd/fenwarde-install/command.cpp", "cmd/fenwarde-install/command.cpp"},
      {"../cmd/fenwarde-install/command.cpp", "cmd/fenwarde-install/command.cpp"},
      {"../../../../cmd/fenwarde-install/command.cpp", "cmd/fenwarde-install/command.cpp"},
      {"./internal/x.cpp", "internal/x.cpp"},
      {"generated/fenwarde/settings.h", "generated/fenwarde/settings.h"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SourcePath(in), want) << in;
}

// This form has no keys and no quotes: the message stays bare although it has blanks, and the time
// stops at whole seconds.
TEST_F(LoggerTest, DefaultFormBeforeInit) {
  Logger l(std::make_shared<StringWriter>(), Form::Default, Level::Info);
  EXPECT_EQ(l.Format(Level::Error, "unknown flag: --x", {}, std::source_location::current(), kNow),
            "2026/12/15 02:48:13 ERROR unknown flag: --x\n");
}

// The flag sets both level and form: false gives text records and drops Debug, true gives JSON
// records and lets Debug through.
TEST_F(LoggerTest, InitLoggerLevelsAndForms) {
  auto w = std::make_shared<StringWriter>();
  InitLogger(w, false);
  Debug("hidden");
  Info("shown", {{"k", "v"}});
  EXPECT_EQ(w->str().find("hidden"), std::string::npos);
  EXPECT_NE(w->str().find("level=INFO msg=shown k=v\n"), std::string::npos);

  // Emptied so that the check for a record at the very start of the output sees the JSON record
  // and not the text one before it.
  w->clear();
  InitLogger(w, true);
  Debug("visible");
  // rfind with position 0 can match only at the start, so the result is 0 for a match and npos
  // otherwise.
  EXPECT_EQ(w->str().rfind("{\"time\":", 0), 0u);
  EXPECT_NE(w->str().find("\"level\":\"DEBUG\",\"source\":{"), std::string::npos);
  EXPECT_NE(w->str().find("\"msg\":\"visible\"}"), std::string::npos);
  InitLogger(nullptr, false);
}

// Each record is one write: records from many threads never tear.
class CountingWriter : public Writer {
 public:
  // Keeps each call as its own element, so the number of elements is the number of writes. The
  // lock is needed because the vector may be appended to from several threads.
  Result<std::size_t> Write(std::string_view d) override {
    std::lock_guard l(mu);
    writes.emplace_back(d);
    return d.size();
  }
  std::mutex mu;
  std::vector<std::string> writes;
};

TEST_F(LoggerTest, OneWritePerRecordAcrossThreads) {
  auto w = std::make_shared<CountingWriter>();
  InitLogger(w, false);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([] {
      for (int i = 0; i < 200; ++i) Info("record", {{"i", i}});
    });
  }
  // The threads must have ended before the writes are read below, which is done without taking the
  // mutex.
  for (auto& t : ts) t.join();
  InitLogger(nullptr, false);
  // 4 threads with 200 records each make 800 writes; a record split over two calls would give
  // more.
  ASSERT_EQ(w->writes.size(), 800u);
  // A line feed at the end and no other one means that each write holds one whole record.
  for (const auto& rec : w->writes) {
    EXPECT_EQ(rec.back(), '\n');
    EXPECT_EQ(std::count(rec.begin(), rec.end(), '\n'), 1);
  }
}

// The install log's file: only a regular file of the installer's own user
// with a single link is written; nothing at its path can hold the installer.
TEST(OpenInstallLog, WhatStandsAtThePath) {
  fenwarde::testing::TempDir dir;
  // The target of both links below. Its content is compared at the end, to show that no case wrote
  // through a link.
  const std::string other = (dir.path() / "other").string();
  fenwarde::testing::WriteFile(other, "another file\n");
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;  // puts something at the path
    std::string wantError;  // "" when the log opens; {path} stands for the path
    uid_t owner = ::geteuid();
    bool existingOnly = false;  // a dry run's record
  };
  const std::vector<Case> cases = {
      {"missing: created", [](const std::string&) {}, ""},
      {"an existing 0644 file: set to 0600", [](const std::string& p) {
         // The mode is set by chmod because the mode of a newly created file depends on the umask.
         fenwarde::testing::WriteFile(p, "old record\n");
         ::chmod(p.c_str(), 0644);
       }, ""},
      {"a FIFO nobody reads", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); },
       "open {path}: no such device or address"},
      {"a symbolic link", [&](const std::string& p) { (void)!::symlink(other.c_str(), p.c_str()); },
       "open {path}: too many levels of symbolic links"},
      {"a hard link", [&](const std::string& p) { (void)!::link(other.c_str(), p.c_str()); },
       "refusing the install log {path}: it has 2 links"},
      {"another user's file", [](const std::string& p) { fenwarde::testing::WriteFile(p, ""); },
       "refusing the install log {path}: it is owned by uid " + std::to_string(::geteuid()) + ", not by uid " +
           std::to_string(::geteuid() + 1),
       ::geteuid() + 1},
      // A dry run makes no file and changes no mode.
      {"dry run, missing: not created", [](const std::string&) {}, "open {path}: no such file or directory",
       ::geteuid(), true},
      {"dry run, an existing 0644 file: refused, left as it is", [](const std::string& p) {
         fenwarde::testing::WriteFile(p, "old record\n");
         ::chmod(p.c_str(), 0644);
       }, "refusing the install log {path}: its mode is 0644, not 0600", ::geteuid(), true},
      {"dry run, an existing 0600 file", [](const std::string& p) {
         fenwarde::testing::WriteFile(p, "old record\n");
         ::chmod(p.c_str(), 0600);
       }, "", ::geteuid(), true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own path (log1, log2 and so on), so nothing left by one case is met by
    // the next.
    std::string path = (dir.path() / ("log" + std::to_string(++n))).string();
    c.make(path);
    struct stat before {};
    // lstat looks at the link itself, so a symbolic link counts as something that exists.
    const bool existed = ::lstat(path.c_str(), &before) == 0;
    std::string want = c.wantError;
    if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, path);
    // For a missing file the two calls differ in wording: InstallLogRefusal reports the failed
    // stat, OpenInstallLog the failed open. For a file that would be accepted, the expected
    // message is empty.
    if (c.existingOnly) {
      // What the dry run's header says beforehand is what happens.
      std::string said = existed ? want : "stat " + path + ": no such file or directory";
      EXPECT_EQ(InstallLogRefusal(path, c.owner).Message(), said) << c.name;
    }
    auto w = OpenInstallLog(path, c.owner, c.existingOnly);
    if (!want.empty()) {
      ASSERT_FALSE(w.has_value()) << c.name;
      EXPECT_EQ(w.error().Message(), want) << c.name;
      struct stat after {};
      EXPECT_EQ(::lstat(path.c_str(), &after) == 0, existed) << c.name << ": nothing made";
      // A refusal must come before any chmod: the 0644 file of the dry run has to be 0644 still.
      if (existed && S_ISREG(before.st_mode)) {
        EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(w.has_value()) << c.name << ": " << w.error().Message();
    ASSERT_TRUE((*w)->Write("new record\n").has_value());
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    // The mask takes in the setuid, setgid and sticky bits, so these must be clear too.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
    // Only the end is compared, so the check holds whether or not an old record stands before the
    // new one.
    EXPECT_EQ(fenwarde::testing::ReadFile(path).ends_with("new record\n"), true) << c.name;
  }
  EXPECT_EQ(fenwarde::testing::ReadFile(other), "another file\n") << "nothing written through a link";

  // A FIFO with a reader opens, and is refused once it is seen for what it is.
  std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // With O_NONBLOCK a FIFO opens for reading without waiting for a writer. While this descriptor
  // is open, a non-blocking open for writing no longer fails with "no such device or address", so
  // the refusal has to come from the file's type.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto w = OpenInstallLog(fifo);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "refusing the install log " + fifo + ": it is a FIFO, not a regular file");
  ::close(reader);
}

}  // namespace
}  // namespace fenwarde::logger
