/*
 * Tests the word splitter against bash itself and the runner against real child processes.
 * Splitter cases run the same line through /bin/bash and SplitWords under one set of environment
 * variables; where bash would refuse the line or read it differently, the expected words or
 * message are written out. Runner cases start small sh scripts and compare output, exit code and
 * error text, with pipes, files or a console writer as the destination. The stop tests share
 * process-wide interrupt state, which their fixture resets around each test, and they use a
 * "ready" file to know when a script can take a signal.
 */
#include "internal/shell/shell.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/env.h"
#include "internal/core/writer.h"
#include "internal/interrupt/interrupt.h"
#include "internal/shell/words.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/support.h"

// Passed to bash by bashWords, so that it sees the variables the fixture has set.
extern char** environ;

namespace fenwarde::shell {
namespace {

using ::testing::ElementsAre;

// The words bash makes of `line` as the arguments of a command, with
// file-name expansion off. A leading marker word keeps an empty result
// apart from a failure.
std::optional<std::vector<std::string>> bashWords(const std::string& line) {
  // printf repeats its format for each argument, so every word comes back followed by a NUL: `echo
  // a  b` yields MARK, echo, a and b. The line is pasted in unquoted because bash itself has to
  // parse it.
  std::string script = "set -f; printf '%s\\0' MARK " + line;
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::string arg0 = "bash", arg1 = "-c";
  char* argv[] = {arg0.data(), arg1.data(), script.data(), nullptr};
  pid_t pid;
  int rc = ::posix_spawn(&pid, "/bin/bash", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  // Reading goes on to end of file before the wait, so bash cannot block on a full pipe. End of
  // file can come only because the parent has already closed its own write end.
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A syntax error or a failed expansion makes bash exit with a non-zero status; that is reported
  // as no answer, not as an empty list of words.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::vector<std::string> words;
  std::size_t start = 0;
  // Two NULs in a row make an empty word, which is how `''` stays visible in the result.
  for (std::size_t nul; (nul = out.find('\0', start)) != std::string::npos; start = nul + 1) {
    words.push_back(out.substr(start, nul - start));
  }
  if (words.empty() || words[0] != "MARK") return std::nullopt;
  words.erase(words.begin());
  return words;
}

// Variables the splitting table reads, the same for bash and the splitter.
class SplitEnv : public ::testing::Test {
 protected:
  env::Scoped a_{"FW_A", "hello world"};
  // Blanks at both ends and doubled in the middle: unquoted, `x$FW_SP"y"` must split into x, one,
  // two and y.
  env::Scoped sp_{"FW_SP", "  one  two  "};
  env::Scoped empty_{"FW_EMPTY", ""};
  env::Scoped unset_{"FW_UNSET", std::nullopt};
  env::Scoped path_{"FW_PATH", "/usr/local/lib/tool.tar.gz"};
  env::Scoped n_{"FW_N", "7"};
  // Arithmetic evaluates a variable's text as an expression of its own, so `$((FW_EXPR * 2))` is
  // (7 + 1) * 2 = 16 and not 7 + 1 * 2 = 9.
  env::Scoped expr_{"FW_EXPR", "FW_N + 1"};
  env::Scoped star_{"FW_STAR", "*"};
  env::Scoped home_{"HOME", "/home/tester"};
};

TEST_F(SplitEnv, WordsAsBashMakesThem) {
  // Lines that assign with `:=` do not disturb the ones after them: bash is a new process for each
  // line, and SplitWords keeps the assignment out of the environment.
  const std::vector<std::string> lines = {
      "echo a  b",
      "echo \"a  b\"",
      "echo 'a  $FW_A' \"$FW_A\"",
      "echo $FW_A",
      "echo x$FW_SP\"y\"",
      "echo $FW_SP",
      "echo $FW_UNSET",
      "echo \"$FW_UNSET\" '' \"\"",
      "echo $FW_UNSET\"\" a$FW_EMPTY",
      "echo ${FW_A}",
      "echo \"${FW_A}\"x'${FW_A}'",
      "echo $FW_N$FW_N",
      "echo ${FW_UNSET:-def} ${FW_EMPTY:-def} ${FW_EMPTY-def} ${FW_UNSET-def} ${FW_N:-def}",
      "echo ${FW_UNSET:=set} $FW_UNSET ${FW_EMPTY=no} ${FW_EMPTY:=yes} $FW_EMPTY",
      "echo ${FW_A:+alt} ${FW_EMPTY:+alt} ${FW_EMPTY+alt} ${FW_UNSET+alt}",
      "echo ${FW_N:?unused} ${FW_EMPTY?unused}",
      "echo ${#FW_A} ${#FW_UNSET} ${#FW_EMPTY}",
      "echo ${FW_PATH#*/} ${FW_PATH##*/} ${FW_PATH%.*} ${FW_PATH%%.*}",
      "echo ${FW_PATH#/usr} ${FW_PATH%\".gz\"} ${FW_PATH##*[/.]} ${FW_PATH%%[!/]*} ${FW_PATH#nomatch}",
      "echo \"${FW_PATH##*/}\" \"${FW_PATH%.*}\" ${FW_A#'hello'}",
      "echo ${FW_UNSET:-\"a  b\"} ${FW_UNSET:-a  b} \"${FW_UNSET:-a  b}\"",
      "echo ${FW_UNSET:-$FW_A} \"${FW_UNSET:-$FW_A}\" ${FW_UNSET:-~/x}",
      "echo $FW_STAR \"$FW_STAR\"",
      "echo $((1 + 2 * 3)) $((FW_N * 2)) $(( (7 - 10) / 2 )) $((2**10)) $((-7 % 3)) $((1 << 4))",
      "echo $((FW_N > 3 ? 10 : 20)) $((0x10 + 010)) $((FW_EXPR * 2)) $(($FW_N + FW_UNSET)) $((!0 && 1 || 0))",
      "echo $((~5 ^ 3 | 8 & 12)) $((3 >= 3)) $((2 != 2)) $((1, 2)) $((1 ? 5 : 1/0)) $((-2**2))",
      "echo \"$((6 / 4))\"x",
      "echo a{b,c}d {1..4} {a..c} {x,y}{1,2}",
      "echo {a,b{1,2}} {1..10..3} {05..10} {5..1} {c..a} {,x}y",
      "echo \"{a,b}\" \\{a,b\\} {a} {a,b {} x{y",
      "echo {a,$FW_N} {\"q q\",r} ${FW_A}{1,2}",
      "echo ~ ~/x \"~\" a~ ~\"/x\" '~'",
      "echo * ? [ab] a*b",
      "echo a\\ b \\\"q\\\" \\\\ \\$FW_A",
      "echo \"a\\$b\" \"a\\b\" \"\\\\\" \"\\\"\"",
      "echo $'tab\\there' $'\\x41\\101' $'q\\'q'",
      "echo a # comment ; | &",
      "echo a#b",
      "echo $ a$ \"$\" $%",
      "echo \"$FW_A\"\"$FW_UNSET\"",
      "echo $#-$? \"$#\"",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    auto want = bashWords(line);
    // If bash gives no words there is nothing to compare with, so the table entry itself is at
    // fault and the test stops here.
    ASSERT_TRUE(want.has_value()) << "bash refused the line";
    auto got = SplitWords(line);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, *want);
  }
}

// Line feeds and line continuations: bash -c would read these as several
// commands, so the expected words are written out.
TEST_F(SplitEnv, LineFeedsAreBlanks) {
  // A line feed separates words, but a backslash before it removes both and joins the parts, and a
  // comment ends at it. Input that yields no words is a success with an empty list; it is
  // runCommand that turns this into an error.
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"echo a\nb", {"echo", "a", "b"}},
      {"echo a\\\nb", {"echo", "ab"}},
      {"echo \"a\nb\"", {"echo", "a\nb"}},
      {"echo # note\nnext", {"echo", "next"}},
      {"", {}},
      {"   \n\t ", {}},
      {"$FW_UNSET", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = SplitWords(c.line);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(SplitEnv, RefusedLines) {
  // Positions are line:column, both counted from 1: in `echo a | b` the bar is the eighth
  // character, hence 1:8. A nested command substitution is reported where it starts itself, at
  // 1:18 inside `${FW_UNSET:-$(id)}`, while arithmetic errors point at the start of the whole
  // expansion. The entry with a NUL gives its length of 8, since a plain literal would end at the
  // NUL.
  struct Case {
    std::string line;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"echo $(id)", "unexpected command substitution at 1:6"},
      {"echo `id`", "unexpected command substitution at 1:6"},
      {"echo \"x$(id)\"", "unexpected command substitution at 1:8"},
      {"echo ${FW_UNSET:-$(id)}", "unexpected command substitution at 1:18"},
      {"echo $(( $(id) ))", "unexpected command substitution at 1:10"},
      {"echo a\necho $(id)", "unexpected command substitution at 2:6"},
      {"echo a | b", "1:8: | is not a valid word"},
      {"echo a; b", "1:7: ; is not a valid word"},
      {"a && b", "1:3: && is not a valid word"},
      {"a || b", "1:3: || is not a valid word"},
      {"a > f", "1:3: > is not a valid word"},
      {"a >> f", "1:3: >> is not a valid word"},
      {"a < f", "1:3: < is not a valid word"},
      {"a 2>&1", "1:4: >& is not a valid word"},
      {"a &", "1:3: & is not a valid word"},
      {"(a)", "1:1: ( is not a valid word"},
      {"a)", "1:2: ) is not a valid word"},
      {"a <(b)", "1:3: <( is not a valid word"},
      {"echo 'x", "1:6: reached EOF without closing quote '"},
      {"echo \"x", "1:6: reached EOF without closing quote \""},
      {"echo `x", "1:6: reached EOF without closing quote `"},
      {"echo $(x", "1:6: reached EOF without matching ( with )"},
      {"echo ${FW_A", "1:6: reached EOF without matching ${ with }"},
      {"echo ${FW_A/a/b}", "1:6: bad substitution"},
      {"echo ${}", "1:6: bad substitution"},
      {"echo ${FW_UNSET:?gone away}", "FW_UNSET: gone away"},
      {"echo ${FW_EMPTY:?}", "FW_EMPTY: parameter null or not set"},
      {"echo ${FW_UNSET?}", "FW_UNSET: parameter not set"},
      {"echo $((1/0))", "1:6: division by 0"},
      {"echo $((2**-1))", "1:6: exponent less than 0"},
      {"echo $((x=1))", "1:6: arithmetic assignment is not supported"},
      {"echo $((1 +))", "1:6: syntax error: operand expected"},
      {"echo $((09))", "1:6: value too great for base (error token is \"9\")"},
      {std::string("echo a\0b", 8), "1:7: NUL byte in command line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = SplitWords(c.line);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

TEST(SplitWords, HugeBraceExpansionIsRefused) {
  auto got = SplitWords("echo {1..100000000}");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "brace expansion makes too many words");
  // Each two-way brace doubles the number of words, so a short line can grow as badly as a huge
  // range; the limit has to count combinations and not just the length of one sequence.
  got = SplitWords("x{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "brace expansion makes too many words");
}

TEST(SplitWords, AssignmentStaysInTheLine) {
  env::Scoped v("FW_ASSIGNED", std::nullopt);
  auto got = SplitWords("echo ${FW_ASSIGNED:=x} $FW_ASSIGNED");
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, ElementsAre("echo", "x", "x"));
  // The later word saw the value, but the process environment did not change; otherwise programs
  // started afterwards would inherit it.
  EXPECT_FALSE(env::Lookup("FW_ASSIGNED").has_value());
}

// ---------------------------------------------------------------------------
// Running programs.

TEST(Runner, FailureTable) {
  struct Case {
    std::string line;
    std::string output;
    std::int64_t exitCode;
    std::string err;  // "" for none
  };
  // A signal leaves the exit code at 0, so only the error tells it from success. A program that
  // cannot be started has its error in the output as well, followed by a line feed. A line the
  // splitter refuses, or an empty one, gives no output, because runCommand returns before it has
  // created the sink. The single quotes keep `$$` for sh.
  const std::vector<Case> cases = {
      {"sh -c 'echo ok'", "ok\n", 0, ""},
      {"sh -c 'echo out; exit 3'", "out\n", 3, "exit status 3"},
      {"false", "", 1, "exit status 1"},
      {"sh -c 'echo before; kill -TERM $$'", "before\n", 0, "signal: terminated"},
      {"sh -c 'kill -KILL $$'", "", 0, "signal: killed"},
      {"fw-no-such-program-xyz a b",
       "exec: \"fw-no-such-program-xyz\": executable file not found in $PATH\n", 0,
       "exec: \"fw-no-such-program-xyz\": executable file not found in $PATH"},
      {"/nonexistent/prog", "exec: \"/nonexistent/prog\": stat /nonexistent/prog: no such file or directory\n", 0,
       "exec: \"/nonexistent/prog\": stat /nonexistent/prog: no such file or directory"},
      {"/", "exec: \"/\": permission denied\n", 0, "exec: \"/\": permission denied"},
      {"echo $(id)", "", 0, "unexpected command substitution at 1:6"},
      {"echo a | cat", "", 0, "1:8: | is not a valid word"},
      {"", "", 0, "empty command line: no program to run"},
  };
  scriptRunner r;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Result res = r.Capture(c.line);
    EXPECT_EQ(res.Output, c.output);
    EXPECT_EQ(res.ExitCode, c.exitCode);
    EXPECT_EQ(res.Err.Message(), c.err);
    EXPECT_EQ(res.Succeeded(), c.err.empty());
    // Quiet gives the same ending without output.
    Result quiet = r.Quiet(c.line);
    // This holds for start errors too: in Quiet mode the sink drops the text it is given.
    EXPECT_EQ(quiet.Output, "");
    EXPECT_EQ(quiet.ExitCode, c.exitCode);
    EXPECT_EQ(quiet.Err.Message(), c.err);
  }
}

TEST(Runner, ExecFailureAfterLookup) {
  testing::TempDir dir;
  auto script = dir.Write("noshebang", "echo hi\n");
  // With its execute bits set the file passes LookPath, so the failure comes from posix_spawn,
  // which does not fall back to a shell for a script without an interpreter line. That is why the
  // message starts with "fork/exec" and not with "exec:".
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  Result res = scriptRunner().Capture(script.string());
  EXPECT_EQ(res.Err.Message(), "fork/exec " + script.string() + ": exec format error");
  EXPECT_EQ(res.Output, res.Err.Message() + "\n");
  EXPECT_EQ(res.ExitCode, 0);
}

TEST(Runner, StandardInputIsAtEndOfFile) {
  Result res = scriptRunner().Capture("cat");
  EXPECT_TRUE(res.Succeeded()) << res.Err.Message();
  EXPECT_EQ(res.Output, "");
  // Standard input is /dev/null, so `read` meets end of file at once: it returns 1 and leaves x
  // empty.
  res = scriptRunner().Capture("sh -c 'read x; echo \"read=$? x=[$x]\"'");
  EXPECT_EQ(res.Output, "read=1 x=[]\n");
}

TEST(Runner, MergedOutputKeepsWriteOrder) {
  Result res = scriptRunner().Capture(
      "sh -c 'for i in 1 2 3 4 5; do echo out$i; echo err$i >&2; done; printf tail >&2'");
  ASSERT_TRUE(res.Succeeded()) << res.Err.Message();
  // Both descriptors are duplicates of one pipe end, so the kernel keeps the bytes in the order of
  // the writes. The last piece has no line feed, which shows that none is added.
  EXPECT_EQ(res.Output, "out1\nerr1\nout2\nerr2\nout3\nerr3\nout4\nerr4\nout5\nerr5\ntail");
}

TEST(Runner, EnvironmentAndSearchPathAtCallTime) {
  testing::TempDir dir;
  auto tool = dir.Write("fw-tool", "#!/bin/sh\necho \"tool $FW_RUN_VAR $*\"\n");
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  // The variable is read twice: SplitWords expands it into the argument, and the script reads it
  // from the environment it inherits. That gives the two v1 in "tool v1 v1 x".
  env::Scoped var("FW_RUN_VAR", "v1");
  // The old PATH is kept behind the new directory so that ordinary programs can still be found.
  env::Scoped path("PATH", dir.path().string() + ":" + env::Get("PATH"));
  Result res = scriptRunner().Capture("fw-tool \"$FW_RUN_VAR\" x");
  ASSERT_TRUE(res.Succeeded()) << res.Err.Message();
  EXPECT_EQ(res.Output, "tool v1 v1 x\n");
  auto found = LookPath("fw-tool");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, tool.string());
  // Without PATH there is no directory to search, so LookPath goes straight to its "not found"
  // error.
  env::Scoped noPath("PATH", std::nullopt);
  EXPECT_EQ(LookPath("fw-tool").error().Message(), "exec: \"fw-tool\": executable file not found in $PATH");
}

// Returns at end of file or on an error. Every write end of the pipe must be closed by then, or
// the call blocks.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(Runner, RunCopiesOutputAsItArrives) {
  struct Case {
    std::string line;
    std::string printed;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"sh -c 'echo one; echo two >&2; exit 4'", "one\ntwo\n", "exit status 4"},
      {"fw-no-such-program-xyz", "exec: \"fw-no-such-program-xyz\": executable file not found in $PATH\n",
       "exec: \"fw-no-such-program-xyz\": executable file not found in $PATH"},
      {"echo a | b", "", "1:8: | is not a valid word"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string printed;
    // The reader ends only once the write end is closed, and `printed` belongs to it until the
    // join; the order close, join, compare must stay.
    std::thread reader([&] { printed = readAll(fds[0]); });
    Result res = scriptRunner(fds[1]).Run(c.line);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(res.Output, "");
    EXPECT_EQ(res.Err.Message(), c.err);
  }
}

TEST(Runner, RunToAFileTakesEverything) {
  testing::TempDir dir;
  auto file = dir.path() / "out";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // A regular file is not spliced to, so this goes through the read and write path: 3,000,000
  // bytes in pieces of at most 64 KiB take at least 46 rounds.
  Result res = scriptRunner(fd).Run("head -c 3000000 /dev/zero");
  ::close(fd);
  EXPECT_TRUE(res.Succeeded()) << res.Err.Message();
  EXPECT_EQ(testing::ReadFile(file).size(), 3000000u);
}

// Another thread writing to the same file while a command's output is copied
// there (the spinner and the log do): nothing may be overwritten.
TEST(Runner, RunToAFileSharedWithAnotherWriterLosesNothing) {
  testing::TempDir dir;
  auto file = dir.path() / "out";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  std::atomic<bool> done{false};
  // A plain integer is enough: the other thread alone changes it, and it is read after the join.
  std::size_t written = 0;
  std::thread other([&] {
    const std::string line(99, 'x');
    while (!done.load()) {
      // Uses the same descriptor as the runner, and so the same file position. Only full writes of
      // 100 bytes are counted, because the final sum relies on it.
      if (::write(fd, (line + "\n").data(), 100) == 100) written += 100;
    }
  });
  Result res = scriptRunner(fd).Run("seq 1 200000");
  done.store(true);
  other.join();
  ::close(fd);
  EXPECT_TRUE(res.Succeeded()) << res.Err.Message();
  std::string out = testing::ReadFile(file);
  std::size_t seqBytes = 0;
  // A number takes its digits plus a line feed, so `1` is 2 bytes and `200000` is 7; the total is
  // 1,288,895. Had one writer landed on the other's offset, the file would be shorter than the two
  // sums together.
  for (int i = 1; i <= 200000; ++i) seqBytes += std::to_string(i).size() + 1;
  EXPECT_EQ(out.size(), seqBytes + written);
}

// A reader that goes away must not leave the program blocked on its output
// nor end the installer with SIGPIPE; the run reports the write failure.
TEST(Runner, RunKeepsDrainingWhenStandardOutputFails) {
  struct Case {
    const char* name;
    bool closedPipe;  // otherwise a descriptor that is not open for writing
  };
  for (const Case& c : {Case{"closed pipe", true}, Case{"read-only descriptor", false}}) {
    SCOPED_TRACE(c.name);
    int fd = -1, other = -1;
    std::string want;
    // The two cases fail by different routes. On the closed pipe splice reports EPIPE and the rest
    // is moved to /dev/null. On the read-only descriptor splice reports EBADF, which counts as
    // "splice cannot serve this", and the error is then recorded by the ordinary write that
    // follows.
    if (c.closedPipe) {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      ::close(fds[0]);
      fd = fds[1];
      want = "could not write the output: broken pipe";
    } else {
      fd = ::open("/dev/null", O_RDONLY);
      want = "could not write the output: bad file descriptor";
    }
    // Five million bytes are far more than the pipe's 1 MiB, so the script reaches its end only if
    // the runner keeps draining after the write error.
    Result res = scriptRunner(fd).Run("sh -c 'head -c 5000000 /dev/zero; echo done >&2'");
    ::close(fd);
    (void)other;
    EXPECT_EQ(res.ExitCode, 0);
    EXPECT_EQ(res.Err.Message(), want);
    // A failing program still reports its own ending first.
    if (c.closedPipe) {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      ::close(fds[0]);
      Result failing = scriptRunner(fds[1]).Run("sh -c 'head -c 200000 /dev/zero; exit 2'");
      ::close(fds[1]);
      EXPECT_EQ(failing.ExitCode, 2);
      // The write error is looked at only while the result has no error yet, so the exit status
      // wins.
      EXPECT_EQ(failing.Err.Message(), "exit status 2");
    }
  }
}

// While the step runner holds the terminal, Run's standard output goes
// through its console writer; other descriptors are left alone.
TEST(Runner, RunToStandardOutputGoesThroughTheConsoleWriter) {
  struct failingWriter final : Writer {
    fenwarde::Result<std::size_t> Write(std::string_view) override { return Fail(Error("write: input/output error")); }
  };
  auto console = std::make_shared<StringWriter>();
  // Must come before Run, because the sink asks for the console once, when it is created.
  SetConsole(console);
  Result res = scriptRunner(STDOUT_FILENO).Run("sh -c 'printf \"one\\ntwo\"; echo three >&2'");
  EXPECT_TRUE(res.Succeeded()) << res.Err.Message();
  Result missing = scriptRunner(STDOUT_FILENO).Run("no-such-program-here");
  EXPECT_FALSE(missing.Succeeded());
  // "two" has no line feed, so "three" follows it directly. The start error of the missing program
  // takes the same way to the console.
  EXPECT_EQ(console->str(), "one\ntwothree\n" + missing.Err.Message() + "\n");

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Result elsewhere = scriptRunner(fds[1]).Run("echo elsewhere");
  ::close(fds[1]);
  EXPECT_TRUE(elsewhere.Succeeded());
  // No reader thread is needed here: the few bytes fit into the pipe and wait there until the
  // write end is closed.
  EXPECT_EQ(readAll(fds[0]), "elsewhere\n");
  ::close(fds[0]);
  EXPECT_EQ(console->str(), "one\ntwothree\n" + missing.Err.Message() + "\n");

  // A console that fails: the program is drained to its end, the run reports it.
  SetConsole(std::make_shared<failingWriter>());
  // After the first failed write the sink stops calling the console but goes on reading, so `head`
  // still ends with status 0.
  Result failed = scriptRunner(STDOUT_FILENO).Run("head -c 5000000 /dev/zero");
  // The console is process-wide; left in place, the failing writer would break later tests that
  // write to standard output.
  SetConsole(nullptr);
  EXPECT_EQ(failed.ExitCode, 0);
  EXPECT_EQ(failed.Err.Message(), "could not write the output: write: input/output error");
}

// The stop path of the runner: the command is the leader of a session of
// its own, its group gets the stop signal, a command that ignores it is
// killed after the bound, and nothing starts once the install is stopping.
class RunnerStop : public ::testing::Test {
 protected:
  // A delivered signal stays in force for the whole process and would keep later commands from
  // starting, so the state is cleared before and after each test.
  void SetUp() override { interrupt::ResetForTesting(); }
  void TearDown() override { interrupt::ResetForTesting(); }

  // Runs `line` with Capture on a thread of its own, delivers `sig` once the
  // command has written the file "ready", and returns the result.
  Result runAndStop(const std::string& line, int sig) {
    Result res;
    std::thread t([&] { res = scriptRunner().Capture(line); });
    // Waits at most 2000 times 5 ms, about ten seconds. A signal sent earlier could arrive before
    // the script has set its trap.
    for (int i = 0; i < 2000 && !std::filesystem::exists(ready_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // readiness wait
    }
    // An EXPECT and not an ASSERT: this function returns a value, and the thread has to be joined
    // whatever happens.
    EXPECT_TRUE(std::filesystem::exists(ready_));
    interrupt::Deliver(sig);
    t.join();
    return res;
  }

  testing::TempDir dir_;
  // Built from `dir_`, so it must stay declared after it.
  std::filesystem::path ready_ = dir_.path() / "ready";
};

TEST_F(RunnerStop, TheCommandsGroupReceivesTheSignal) {
  auto child = dir_.path() / "child";
  // The trap is set before the ready file is written. The script then sits in `wait`, which a
  // trapped signal interrupts at once; with a foreground sleep the trap would run only after the
  // sleep had ended.
  Result res = runAndStop("sh -c 'sleep 100 & echo $! >" + child.string() +
                              "; trap \"echo got TERM; exit 3\" TERM; echo >" + ready_.string() + "; wait'",
                          SIGTERM);
  EXPECT_EQ(res.Output, "got TERM\n");
  EXPECT_EQ(res.ExitCode, 3);
  EXPECT_EQ(res.Err.Message(), "exit status 3");
  // The command's own child, in its group, got the signal too.
  pid_t sleeper = std::stoi(testing::ReadFile(child));
  // The orphaned sleep may stay a zombie until its new parent collects it, so state Z in /proc
  // counts as gone. Signal 0 only asks whether the process exists.
  bool gone = false;
  for (int i = 0; i < 2000 && !gone; ++i) {
    std::string stat = ::kill(sleeper, 0) == 0 ? testing::ReadFile("/proc/" + std::to_string(sleeper) + "/stat") : "";
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(gone);
}

TEST_F(RunnerStop, ACommandIgnoringTheSignalIsKilledAfterTheBound) {
  // Shortens the wait before the kill to 50 ms and must precede the run. An ignored signal stays
  // ignored across exec, so `sleep` does not react to SIGINT either, and the missing "survived"
  // shows that the shell itself was killed.
  interrupt::ResetForTesting(interrupt::Options{std::chrono::milliseconds(50)});
  Result res = runAndStop("sh -c 'trap \"\" INT; echo >" + ready_.string() + "; sleep 100; echo survived'", SIGINT);
  EXPECT_EQ(res.Output, "");
  EXPECT_EQ(res.Err.Message(), "signal: killed");
}

TEST_F(RunnerStop, NothingStartsOnceStopping) {
  interrupt::Deliver(SIGINT);
  auto marker = dir_.path() / "marker";
  for (Result res : {scriptRunner().Capture("sh -c 'echo >" + marker.string() + "'"),
                     scriptRunner().Run("sh -c 'echo >" + marker.string() + "'")}) {
    EXPECT_EQ(res.Err.Message(), "interrupted by SIGINT");
    EXPECT_TRUE(res.Err.Is(interrupt::ErrInterrupted()));
    // Unlike other start errors, an interruption is not written to the output.
    EXPECT_EQ(res.Output, "");
  }
  // The error alone would not prove that nothing ran; the absent marker file does.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(RunnerStop, ACommandHasNoControllingTerminal) {
  // Whatever terminal the installer has, a command cannot open one: it can
  // never be stopped for reading or writing it (SIGTTIN, SIGTTOU).
  Result res = scriptRunner().Capture(
      "sh -c 'test \"$(cut -d\" \" -f6 /proc/$$/stat)\" = $$ && echo session leader; "
      "if (exec 3</dev/tty) 2>/dev/null; then echo tty; else echo no tty; fi'");
  // Field 6 of /proc/PID/stat is the session ID, which equals the process ID for a session leader.
  // Opening /dev/tty fails for a process without a controlling terminal. The outer single quotes
  // hide `$(cut ...)` from SplitWords, which would refuse it.
  EXPECT_EQ(res.Output, "session leader\nno tty\n");
}

TEST_F(RunnerStop, OutputLostWithAHungUpTerminalIsNoFailure) {
  struct hungUpTerminal final : Writer {
    fenwarde::Result<std::size_t> Write(std::string_view) override { return Fail(Error("write: input/output error")); }
  };
  // After a hang-up commands still start, unlike after SIGINT, and runCommand no longer looks at
  // the sink's write error. Without this line the same console failure would make the run fail.
  interrupt::Deliver(SIGHUP);
  SetConsole(std::make_shared<hungUpTerminal>());
  Result res = scriptRunner(STDOUT_FILENO).Run("echo lost");
  SetConsole(nullptr);
  EXPECT_TRUE(res.Succeeded()) << res.Err.Message();
}

// A command that ends while a process it started still holds the output
// pipe (a daemon in a session of its own, as a package's script starts one
// on a host without systemd, or a background job left in its group): the
// run ends once the output grace has passed after the command, with the
// command's own output and result, names the holder in an info record and
// leaves it running. Each operation reads the pipe its own way.
TEST_F(RunnerStop, OutputKeptOpenAfterTheCommandEnds) {
  for (bool ownSession : {true, false}) {
    for (const char* mode : {"Capture", "Quiet", "Run"}) {
      // A kernel without pidfds: the end is looked for by period.
      const bool noPidfd = !ownSession && mode == std::string("Run");
      interrupt::ResetForTesting(
          interrupt::Options{std::chrono::seconds(10), std::chrono::milliseconds(100), noPidfd});
      SCOPED_TRACE(std::string(ownSession ? "daemon, " : "background job, ") + mode + (noPidfd ? ", no pidfd" : ""));
      testing::Leftover holder(dir_.path() / (std::string(mode) + (ownSession ? "-daemon" : "-job")));
      const std::string line =
          "sh -c 'echo before; " + testing::StartLeftoverScript(holder.PidFile(), ownSession) + " exit 3'";
      testing::LogCapture log(false);
      int fds[2];
      // Close-on-exec matters here: a holder that inherited the write end would keep the pipe
      // open, and readAll below would wait until it ended.
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      scriptRunner runner(fds[1]);
      auto start = std::chrono::steady_clock::now();
      Result res = mode == std::string("Capture") ? runner.Capture(line)
                   : mode == std::string("Quiet") ? runner.Quiet(line)
                                                  : runner.Run(line);
      auto took = std::chrono::steady_clock::now() - start;
      ::close(fds[1]);
      std::string copied = readAll(fds[0]);
      ::close(fds[0]);
      // The limit lies well above the 100 ms grace and well below the holder's 120 seconds, so a
      // slow machine passes and a real wait for the holder fails.
      EXPECT_LT(took, std::chrono::seconds(60)) << "the run waited for the holder (it sleeps 120 s)";
      EXPECT_EQ(res.ExitCode, 3);
      EXPECT_EQ(res.Err.Message(), "exit status 3");
      // Capture returns the text in the result, while Run copies it to the pipe; for Quiet it is
      // the pipe that must stay empty.
      EXPECT_EQ(mode == std::string("Capture") ? res.Output : copied, mode == std::string("Quiet") ? "" : "before\n");
      EXPECT_TRUE(holder.Running()) << "the holder is left alone";
      EXPECT_THAT(log.Records(),
                  ::testing::Contains("level=INFO msg=\"the command has ended but another process keeps its output "
                                      "open: not waiting for it\" pid=" +
                                      std::to_string(holder.Pid()) + " process=sleep"));
    }
  }
}

// A holder that writes without pause (the pipe is never empty when the
// runner looks) does not keep the run from seeing that the command ended.
TEST_F(RunnerStop, AHolderThatKeepsWritingDoesNotHoldTheRun) {
  for (bool noPidfd : {false, true}) {
    for (const char* mode : {"Quiet", "Run"}) {
      interrupt::ResetForTesting(
          interrupt::Options{std::chrono::seconds(10), std::chrono::milliseconds(100), noPidfd});
      SCOPED_TRACE(std::string(mode) + (noPidfd ? ", no pidfd" : ""));
      testing::Leftover writer(dir_.path() / (std::string(mode) + (noPidfd ? "-nopidfd" : "-pidfd")));
      // The loop waits until the background process has really become `yes`, since before its exec
      // it still carries the shell's name. The further 0.2 seconds let it fill the pipe before the
      // command exits.
      const std::string line = "sh -c 'setsid yes & p=$!; until grep -qx yes /proc/$p/comm 2>/dev/null; do sleep "
                               "0.01; done; echo $p >" +
                               writer.PidFile().string() + "; sleep 0.2; exit 3'";
      testing::LogCapture log(false);
      // A character device, so Run takes the splice path here, as Quiet does with the /dev/null it
      // opens itself.
      const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      ASSERT_GE(devnull, 0);
      scriptRunner runner(devnull);
      auto start = std::chrono::steady_clock::now();
      Result res = mode == std::string("Quiet") ? runner.Quiet(line) : runner.Run(line);
      ::close(devnull);
      // `yes` never stops by itself and the pipe always has data, so the run can end only because
      // Drain checks its deadline before every poll, even when there is more to read.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
      EXPECT_EQ(res.Err.Message(), "exit status 3");
      // (Once the pipe is closed the writer ends of its own, at its next
      // write: whether it still runs here is a race, not the runner's doing.)
    }
  }
}

// A stop while a daemon holds the command's output: the command's group
// gets the signal (a command that ignores it is killed after the stop's
// bound), and the run ends without waiting for the daemon, which is in
// another session and is left running.
TEST_F(RunnerStop, AStopEndsTheRunWhileADaemonHoldsTheOutput) {
  struct Case {
    const char* name;
    const char* trap;
    const char* want;
  };
  for (const Case& c : {Case{"the command ends at the signal", "", "signal: terminated"},
                        Case{"the command ignores it", "trap \"\" TERM; ", "signal: killed"}}) {
    SCOPED_TRACE(c.name);
    // The bound before the kill is 200 ms, so the command that ignores SIGTERM is ended quickly as
    // well.
    interrupt::ResetForTesting(interrupt::Options{std::chrono::milliseconds(200), std::chrono::seconds(2)});
    // The file is left from the first pass. If it stayed, runAndStop would send the signal before
    // the second script had set its trap.
    std::filesystem::remove(ready_);
    testing::Leftover daemon(dir_.path() / (std::string("daemon-") + (c.trap[0] ? "trap" : "plain")));
    auto start = std::chrono::steady_clock::now();
    // The trap comes before the daemon and the ready file, so it is in force when the signal
    // arrives. `sleep 100` outlasts the 60 second limit below, which makes a missed signal show.
    Result res = runAndStop("sh -c '" + std::string(c.trap) + testing::StartLeftoverScript(daemon.PidFile(), true) +
                                " echo >" + ready_.string() + "; sleep 100'",
                            SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    // A command killed after ignoring the signal reports SIGKILL, not the SIGTERM that was
    // delivered.
    EXPECT_EQ(res.Err.Message(), c.want);
    EXPECT_TRUE(daemon.Running());
  }
}

TEST(Runner, DefaultRunnerIsOneValue) {
  EXPECT_EQ(DefaultRunner().get(), DefaultRunner().get());
  // The cast checks the concrete type behind the interface, so a different Runner put in its place
  // would show.
  EXPECT_NE(dynamic_cast<scriptRunner*>(DefaultRunner().get()), nullptr);
}

}  // namespace
}  // namespace fenwarde::shell
