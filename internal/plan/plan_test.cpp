/*
 * Checks the diff writer against the real diff and patch programs, and the plan's recording and
 * rendering against one complete expected text. The diff tests write their inputs to a temporary
 * directory, run the tools on them and compare the results byte for byte. The plan test records
 * operations through both Plan and Recorder, then compares the stopped services and the whole
 * output. It needs /usr/bin/diff and /usr/bin/patch on the machine.
 */
#include "internal/plan/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "tests/support/process.h"
#include "tests/support/support.h"

namespace fenwarde::plan {
namespace {

using ::testing::HasSubstr;

// The C locale keeps the tools' messages untranslated; diff's line about a missing final newline
// is part of the compared text.
const std::map<std::string, std::string> kEnv{{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};

// patch(1) turns the old text into the new one with our diff, and diff(1)
// writes the same hunks (its header lines carry file times; they are left
// out).
struct DiffCase {
  const char* name;
  std::string oldText, newText;
};

// Cuts at the first "@@", so the paths in the header lines must not contain that pair. Text
// without hunks gives an empty string.
std::string hunksOnly(const std::string& diff) {
  auto pos = diff.find("@@");
  return pos == std::string::npos ? "" : diff.substr(pos);
}

TEST(UnifiedDiff, AgreesWithDiffAndPatch) {
  std::string conf = "[main]\nserver = old.example\ncertname = n1\nstringify_facts = false\nmasterport = 443\n\n"
                     "[agent]\nreport = true\npluginsync = true\nnoop = true\n";
  std::string conf2 = conf;
  conf2.replace(conf2.find("old.example"), 11, "new.example");
  std::string longText, longText2;
  for (int i = 0; i < 40; ++i) longText += "line " + std::to_string(i) + "\n";
  longText2 = longText;
  longText2.replace(longText2.find("line 3\n"), 7, "line three\n");
  longText2.replace(longText2.find("line 30\n"), 8, "");
  longText2 += "added\n";
  DiffCase cases[] = {
      {"one value changed", conf, conf2},
      {"lines added at the end", "a\nb\n", "a\nb\nc\nd\n"},
      {"lines removed at the start", "x\ny\na\nb\n", "a\nb\n"},
      {"from empty", "", "a\nb\n"},
      {"to empty", "a\nb\n", ""},
      {"no final line feed, old", "a\nb", "a\nb\n"},
      {"no final line feed, new", "a\nb\n", "a\nc"},
      {"two hunks far apart", longText, longText2},
      {"everything different", "a\nb\nc\n", "x\ny\n"},
      {"admin's own settings kept in the old", "[main]\nserver = s\n# mine\nlogdir = /x\n", conf},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    auto oldPath = dir.Write("old", c.oldText);
    auto newPath = dir.Write("new", c.newText);
    std::string ours = UnifiedDiff(c.oldText, c.newText, oldPath.string(), newPath.string());
    auto theirs = testing::RunProcess({"/usr/bin/diff", "-u", oldPath.string(), newPath.string()}, kEnv);
    // diff exits with 1 when the files differ, 0 when they are equal and 2 on trouble. Anything
    // but 1 ends the test, as there would be no hunks to compare.
    ASSERT_EQ(theirs.exitStatus, 1) << c.name << ": " << theirs.err;
    EXPECT_EQ(hunksOnly(ours), hunksOnly(theirs.out)) << c.name;
    auto patchFile = dir.Write("diff", ours);
    // The file to patch is named explicitly, and -o sends the result to a separate file, leaving
    // the old one as it was.
    auto patched = testing::RunProcess({"/usr/bin/patch", "-s", "-o", (dir.path() / "out").string(), oldPath.string(),
                                        patchFile.string()},
                                       kEnv);
    EXPECT_EQ(patched.exitStatus, 0) << c.name << ": " << patched.out << patched.err;
    // Comparing whole contents also proves that a missing or added final line feed survives the
    // round trip.
    EXPECT_EQ(testing::ReadFile(dir.path() / "out"), c.newText) << c.name;
  }
  // Equal texts are checked apart from the table, because diff would exit with 0 for them.
  EXPECT_EQ(UnifiedDiff(conf, conf, "a", "b"), "");
}

TEST(UnifiedDiff, HugeInputsStillPatch) {
  // Beyond the comparison table's size the middle is replaced whole: a
  // correct diff, not a minimal one.
  std::string a, b;
  // No line is common to the two middles, so 3000 lines stay on each side once the shared first
  // and last lines are trimmed. The table would need 3001 * 3001 = 9006001 cells, above the limit
  // of 4194304.
  for (int i = 0; i < 3000; ++i) {
    a += "a" + std::to_string(i) + "\n";
    b += "b" + std::to_string(i) + "\n";
  }
  a = "same\n" + a + "end\n";
  b = "same\n" + b + "end\n";
  std::string d = UnifiedDiff(a, b, "old", "new");
  // The count is the 3000 replaced lines plus "same" and "end", which serve as context. The first
  // removal follows "same" directly because removals are written before additions.
  EXPECT_THAT(d, HasSubstr("@@ -1,3002 +1,3002 @@\n same\n-a0\n"));
  testing::TempDir dir;
  auto oldPath = dir.Write("old", a);
  auto patchFile = dir.Write("diff", d);
  auto patched = testing::RunProcess(
      {"/usr/bin/patch", "-s", "-o", (dir.path() / "out").string(), oldPath.string(), patchFile.string()}, kEnv);
  EXPECT_EQ(patched.exitStatus, 0) << patched.err;
  EXPECT_EQ(testing::ReadFile(dir.path() / "out"), b);
}

TEST(Plan, RecordsAndRenders) {
  testing::TempDir dir;
  // The mode set next, 0640, differs from the 0644 default, so the rendered text shows that the
  // mode really came from the existing file.
  auto existing = dir.Write("puppet.conf", "[main]\nserver = old\n");
  ::chmod(existing.c_str(), 0640);
  std::string fresh = (dir.path() / "fact.yaml").string();

  Plan p;
  // Only apt lines get a note; the empty string returned for the others must not produce a blank
  // detail line.
  p.commandNote = [](std::string_view line) -> std::string {
    return line.starts_with("apt ") ? "waits first: the package lock is held" : "";
  };
  Recorder runner(p);
  p.AddCheck(true, "host: ubuntu 22.04");
  p.AddCheck(false, "Puppet server: no answer");
  // Recorded before any Step, so it is expected at the outer indentation without a caption.
  EXPECT_TRUE(runner.Run("echo Starting").Succeeded());
  p.Step("Installing Openvox");
  EXPECT_TRUE(runner.Quiet("apt update").Succeeded());
  p.Download("https://repo.example/p.deb", "/tmp/p.deb", std::string(64, 'c'));
  p.Download("https://repo.example/q.deb", "/tmp/q.deb", std::nullopt);
  p.Step("Configuring Openvox");
  // Of these three commands the first two count as stops, one with a bare program name and one
  // with a full path. The third sets ensure=running and must stay out of the list.
  runner.Run("puppet resource service unattended-upgrades ensure=stopped enable=false");
  runner.Capture("/opt/puppetlabs/bin/puppet resource service puppet ensure=stopped enable=false");
  runner.Run("puppet resource service other ensure=running");
  p.File(existing.string(), "[main]\nserver = new\n");
  // Recording does not write the file, so the disk still holds "server = old" and this second
  // entry is expected to be unchanged.
  p.File(existing.string(), "[main]\nserver = old\n");
  p.File(fresh, "---\nno line feed");
  // Clears the caption, which brings the remaining entries back to the outer indentation.
  p.Step("");
  p.Remove(fresh);
  p.Request("GET", "https://api.example/verify", "not sent by a dry run");

  EXPECT_EQ(StoppedServices(p), (std::vector<std::string>{"unattended-upgrades", "puppet"}));
  // Reads the mask and puts it back, so that the mode expected for the new file is right under
  // whatever umask the test runs with.
  mode_t old = ::umask(022);
  ::umask(old);
  std::string want = "\nChecked now (read only):\n"
                     "  ✔ host: ubuntu 22.04\n"
                     "  ❌ Puppet server: no answer\n"
                     "\nThe plan, in order (the dry run does none of it):\n"
                     "  $ echo Starting\n"
                     "  Installing Openvox\n"
                     "    $ apt update\n"
                     "      waits first: the package lock is held\n"
                     "    download https://repo.example/p.deb\n"
                     "      to /tmp/p.deb\n"
                     "      SHA-256 pinned: " + std::string(64, 'c') +
                     " (another digest is refused before any package tool sees it)\n"
                     "    download https://repo.example/q.deb\n"
                     "      to /tmp/q.deb\n"
                     "      not pinned in this build: the package would be installed unchecked\n"
                     "  Configuring Openvox\n"
                     "    $ puppet resource service unattended-upgrades ensure=stopped enable=false\n"
                     "    $ /opt/puppetlabs/bin/puppet resource service puppet ensure=stopped enable=false\n"
                     "    $ puppet resource service other ensure=running\n"
                     "    write " + existing.string() + ": replaces the existing file (its mode 0640 and owner are kept)\n"
                     "      [main]\n"
                     "      server = new\n"
                     "      changes against the existing file:\n"
                     "      --- " + existing.string() + "\n"
                     "      +++ " + existing.string() + " (planned)\n"
                     "      @@ -1,2 +1,2 @@\n"
                     "       [main]\n"
                     "      -server = old\n"
                     "      +server = new\n"
                     "    write " + existing.string() + ": unchanged, the file has this content already\n"
                     "      [main]\n"
                     "      server = old\n"
                     "    write " + fresh + ": a new file, mode " + fmt::format("{:04o}", 0644 & ~old) + "\n"
                     "      ---\n"
                     "      no line feed\n"
                     "      (no line feed at the end)\n"
                     "  remove " + fresh + ": not there, nothing to remove\n"
                     "  GET https://api.example/verify\n"
                     "    not sent by a dry run\n"
                     "\nServices it would stop: unattended-upgrades, puppet\n";
  EXPECT_EQ(Render(p), want);
}

}  // namespace
}  // namespace fenwarde::plan
