/*
 * Exercises the host check from the bottom up: the .env reader on literal text, then loading
 * os-release files into the process environment, then the user, variable and distribution lookups,
 * and at the end compatibilityCheck with its hooks replaced. The tables carry exact error texts,
 * so rewording a message in the code means changing its row here. The process environment is state
 * shared by all tests in the binary; the tests that change it go through ScopedVars, whose guards
 * restore the old values before the next row or test runs.
 */
#include "internal/system/system.h"

#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/env.h"
#include "internal/logger/logger.h"
#include "internal/prettyfmt/prettyfmt.h"
#include "internal/system/dotenv.h"
#include "tests/support/support.h"
#include "tests/support/log_capture.h"

namespace fenwarde::system {
namespace {

using ::testing::ElementsAre;

const std::string kTestdata = FENWARDE_SYSTEM_TESTDATA;

// Sets the named variables (nullopt: unset) for the scope and restores
// them afterwards.
class ScopedVars {
 public:
  // A map holds a key once, so no two guards save the same variable and the order in which the
  // vector destroys them does not matter.
  explicit ScopedVars(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [k, v] : vars) scoped_.push_back(std::make_unique<env::Scoped>(k, v));
  }
  // Unsets every key of an os-release text, and the usual identity keys.
  static std::map<std::string, std::optional<std::string>> Cleared(const std::string& osRelease) {
    // The loader keeps variables that already exist, so anything inherited from the shell or left
    // by another row would hide the value from the file. Clearing also puts the keys under a
    // guard, which removes what the load sets.
    std::map<std::string, std::optional<std::string>> m;
    for (const char* k : {"ID", "NAME", "VERSION", "VERSION_ID", "UBUNTU_CODENAME", "PRETTY_NAME", "ID_LIKE"}) {
      m[k] = std::nullopt;
    }
    // Text that does not parse adds no keys, and only the fixed names above are cleared. That is
    // enough for the malformed files, because a failed load sets nothing.
    if (auto pairs = ParseDotEnv(osRelease)) {
      for (const auto& kv : *pairs) m[kv.first] = std::nullopt;
    }
    return m;
  }

 private:
  // Held by pointer, so that growing the vector moves pointers and leaves the guards where they
  // are.
  std::vector<std::unique_ptr<env::Scoped>> scoped_;
};

// ---------------------------------------------------------------------------
// The .env reader.

// A=16 bytes, B=$A x16, C=$B x16, D=$C x16: D is exactly 64 KiB.
std::string laughs(std::string_view rest) {
  // Builds the largest value the reader accepts, so that `rest` can probe the limit from both
  // sides: `E=$D` still fits, while `E=${D}y` is one byte too long.
  std::string text = "A=" + std::string(16, 'x') + "\n";
  for (const char* key : {"B", "C", "D"}) {
    text += std::string(key) + "=";
    // The key before this one in the alphabet: for "B" the line becomes "B=" followed by sixteen
    // times "$A", which gives 16 * 16 = 256 bytes.
    for (int k = 0; k < 16; ++k) text += "$" + std::string(1, key[0] - 1);
    text += "\n";
  }
  return text + std::string(rest);
}

TEST(ParseDotEnv, Statements) {
  struct Case {
    const char* name;
    std::string text;
    // Compared as an ordered list, so a row also fixes the position of a key: "A=1\nB=2\nA=3" must
    // give A before B, with A holding 3.
    EnvPairs want;
  };
  // References see only what stands above them. In `B=$A-${A}-$C-$a`, both forms of A give 1, C is
  // not defined yet and gives nothing, and the lower-case `$a` is no reference and stays as text,
  // hence "1-1--$a". In the 64 KiB row `$NONE` adds nothing, so E stays exactly at the limit and
  // passes.
  const std::vector<Case> cases = {
      {"plain and yaml style", "A=1\nB: two\n", {{"A", "1"}, {"B", "two"}}},
      {"export and blanks around the key", "export A=1\n  B  =  2  \n\tC\t:\tthree", {{"A", "1"}, {"B", "2"}, {"C", "three"}}},
      {"comments and blank lines", "# head\n\n  # indented\nA=1\n\n", {{"A", "1"}}},
      {"CRLF lines", "A=1\r\nB=\"x\"\r\nC='y'\r\n", {{"A", "1"}, {"B", "x"}, {"C", "y"}}},
      {"key characters", "a.b_C9=1", {{"a.b_C9", "1"}}},
      {"empty values", "A=\nB=\"\"\nC=''\nD=", {{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}}},
      {"double-quoted escapes", R"(A="l1\nl2\rx\"q\"\\\tz")", {{"A", "l1\nl2\rx\"q\"\\tz"}}},
      {"double-quoted spans lines", "A=\"one\ntwo\"\nB=3", {{"A", "one\ntwo"}, {"B", "3"}}},
      {"single quotes are literal", R"(A='$B \n x')", {{"A", "$B \\n x"}}},
      {"single quote escaped inside", R"(A='it\'s')", {{"A", "it\\'s"}}},
      {"inline comment: last # after a blank", "A=x # y # z\nB=x#y\nC=#x\nD=a\t#b",
       {{"A", "x # y"}, {"B", "x#y"}, {"C", "#x"}, {"D", "a"}}},
      {"quoted value keeps #", "A=\"x # y\" # note", {{"A", "x # y"}}},
      {"references to earlier keys", "A=1\nB=$A-${A}-$C-$a\nC=\"[$B]\"\nD='$A'",
       {{"A", "1"}, {"B", "1-1--$a"}, {"C", "[1-1--$a]"}, {"D", "$A"}}},
      {"escaped references", R"(A=1
B="\$A \${A}"
C=\$A)",
       {{"A", "1"}, {"B", "$A ${A}"}, {"C", "$A"}}},
      {"process environment not consulted", "A=$HOME", {{"A", ""}}},
      {"last value wins, first position kept", "A=1\nB=2\nA=3", {{"A", "3"}, {"B", "2"}}},
      {"unquoted value ends at a lone CR", "A=x\rB=y", {{"A", "x"}, {"B", "y"}}},
      {"a value of exactly 64 KiB", laughs("E=\"$D$NONE\"\n"),
       {{"A", std::string(16, 'x')},
        {"B", std::string(256, 'x')},
        {"C", std::string(4096, 'x')},
        {"D", std::string(65536, 'x')},
        {"E", std::string(65536, 'x')}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseDotEnv(c.text);
    // Must stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseDotEnv, Errors) {
  struct Case {
    std::string text;
    std::string err;
  };
  // Probes the limit on all values together, with no single value over its own limit. A to D take
  // 16 + 256 + 4096 + 65536 = 69904 bytes; fourteen copies of D bring that to 987408, still below
  // 1 MiB (1048576), and the fifteenth reaches 1052944. The error must therefore name K15.
  std::string fifteenCopies;
  for (int k = 1; k <= 15; ++k) fifteenCopies += "K" + std::to_string(k) + "=$D\n";
  // The error quotes only the line at fault, not the rest of the text, and shows bytes that cannot
  // be printed as escapes: a valid two-byte character appears as itself, a lone 0xff as "\xff".
  const std::vector<Case> cases = {
      {"A-B=1", "unexpected character \"-\" in variable name near \"A-B=1\""},
      {"OK=1\nA B=1\nC=2", "unexpected character \" \" in variable name near \"A B=1\""},
      {"FOO\nBAR=1", "unexpected character \"\\n\" in variable name near \"FOO\""},
      {"K\xc3\xa9=1", "unexpected character \"\xc3\xa9\" in variable name near \"K\xc3\xa9=1\""},
      {"K\xff=1", "unexpected character \"\\xff\" in variable name near \"K\\xff=1\""},
      {"=1", "zero length string"},
      {"  : x", "zero length string"},
      {"FOO", "missing \"=\" after variable name near \"FOO\""},
      {"A=\"abc\nB=1", "unterminated quoted value \"abc"},
      {"A='abc", "unterminated quoted value 'abc"},
      {"A=\"abc\\\"", "unterminated quoted value \"abc\\\""},
      {laughs("E=\"$D${A}\"\nF=$E"), "the value of E expands beyond 64 KiB"},
      {laughs("E=$D$A"), "the value of E expands beyond 64 KiB"},
      {laughs("E=${D}y"), "the value of E expands beyond 64 KiB"},
      {laughs(fifteenCopies), "the values together expand beyond 1 MiB at the value of K15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDotEnv(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

// ---------------------------------------------------------------------------
// Loading /etc/os-release.

TEST(LoadOSReleaseEnv, SupportedDistributions) {
  struct Case {
    std::string file;
    std::string id, name, version, versionId, major;
    // The refresh command alone is enough to tell which package tool the ID was mapped to; the
    // full command lines are checked in the IsSupportedOS table.
    std::string refresh;
  };
  const std::vector<Case> cases = {
      {"ubuntu-22.04", "ubuntu", "Ubuntu", "22.04.4 LTS (Jammy Jellyfish)", "22.04", "22", "apt update"},
      {"ubuntu-24.04", "ubuntu", "Ubuntu", "24.04.1 LTS (Noble Numbat)", "24.04", "24", "apt update"},
      {"debian-12", "debian", "Debian GNU/Linux", "12 (bookworm)", "12", "12", "apt update"},
      {"rhel-9", "rhel", "Red Hat Enterprise Linux", "9.4 (Plow)", "9.4", "9", "yum repolist"},
      {"rocky-9", "rocky", "Rocky Linux", "9.3 (Blue Onyx)", "9.3", "9", "yum repolist"},
      {"centos-7", "centos", "CentOS Linux", "7 (Core)", "7", "7", "yum repolist"},
      {"oraclelinux-9", "ol", "Oracle Linux Server", "9.4", "9.4", "9", "yum repolist"},
      {"sles-15", "sles", "SLES", "15-SP5", "15.5", "15", "zypper refresh"},
      {"turrisos", "turrisos", "TurrisOS", "7.0.0", "7.0.0", "7", "opkg update"},
  };
  // One runner serves all rows, because IsSupportedOS only passes its address on and runs nothing
  // with it.
  shell::scriptRunner runner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = kTestdata + "/os-release/" + c.file;
    // Has to come before the load: with the ID of the previous row still set, the file's own ID
    // would be ignored. The guard ends with the loop body.
    ScopedVars vars(ScopedVars::Cleared(testing::ReadFile(path)));
    // An Error counts as true when it holds a failure, so ASSERT_FALSE means success. The second
    // call runs only when the assertion fails, to print the message.
    ASSERT_FALSE(LoadOSReleaseEnv(path)) << LoadOSReleaseEnv(path).Message();
    EXPECT_EQ(env::Get("ID"), c.id);
    EXPECT_EQ(env::Get("NAME"), c.name);
    EXPECT_EQ(env::Get("VERSION"), c.version);
    EXPECT_EQ(env::Get("VERSION_ID"), c.versionId);
    EXPECT_EQ(GetMajorRelease(), c.major);
    auto os = IsSupportedOS(runner);
    ASSERT_TRUE(os.has_value()) << os.error().Message();
    EXPECT_EQ(os->refreshCommand, c.refresh);
    EXPECT_EQ(os->runner, &runner);
  }
  // The guards of the loop have already removed what it loaded, so the file is loaded once more to
  // look at a key that the table has no column for.
  ScopedVars vars(ScopedVars::Cleared(testing::ReadFile(kTestdata + "/os-release/ubuntu-24.04")));
  ASSERT_FALSE(LoadOSReleaseEnv(kTestdata + "/os-release/ubuntu-24.04"));
  EXPECT_EQ(env::Get("UBUNTU_CODENAME"), "noble");
}

TEST(LoadOSReleaseEnv, ExistingVariablesWin) {
  testing::TempDir dir;
  std::string text = "NAME=\"Rocky Linux\"\nID=\"rocky\"\nVERSION=\"9.3\"\nVERSION_ID=9.3\n";
  auto path = dir.Write("os-release", text).string();
  // Start from a clean slate, then put back two variables: ID with another value and VERSION
  // empty. Both must survive the load, while NAME and VERSION_ID come from the file.
  auto vars = ScopedVars::Cleared(text);
  vars["ID"] = "ubuntu";
  vars["VERSION"] = "";
  ScopedVars scoped(vars);
  ASSERT_FALSE(LoadOSReleaseEnv(path));
  EXPECT_EQ(env::Get("ID"), "ubuntu");
  // Lookup returns an optional, which tells a variable that is set but empty from one that is not
  // set at all.
  EXPECT_EQ(env::Lookup("VERSION"), std::optional<std::string>(""));
  EXPECT_EQ(env::Get("NAME"), "Rocky Linux");
  EXPECT_EQ(env::Get("VERSION_ID"), "9.3");
}

TEST(LoadOSReleaseEnv, FailureSetsNothing) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string path;
    std::string err;
  };
  // The good lines stand before the bad one on purpose. A loader that set variables while still
  // parsing would leave NAME and ID behind, and the checks at the end of the loop would catch it.
  auto broken = dir.Write("broken", "NAME=\"Rocky Linux\"\nID=rocky\nVERSION=\"9.3\nVERSION_ID=9.3\n").string();
  auto badKey = dir.Write("badkey", "NAME=x\nID=rocky\nBAD KEY=1\n").string();
  std::string absent = (dir.path() / "absent").string();
  // The missing file fails at open and the directory only at read, so the two rows cover both
  // places where reading can go wrong.
  const std::vector<Case> cases = {
      {"missing file", absent, "could not load " + absent + ": open " + absent + ": no such file or directory"},
      {"a directory", dir.path().string(),
       "could not load " + dir.path().string() + ": read " + dir.path().string() + ": is a directory"},
      {"unterminated quote", broken, "could not load " + broken + ": unterminated quoted value \"9.3"},
      {"bad key", badKey,
       "could not load " + badKey + ": unexpected character \" \" in variable name near \"BAD KEY=1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedVars vars(ScopedVars::Cleared("NAME=\nID=\nVERSION=\nVERSION_ID=\n"));
    Error err = LoadOSReleaseEnv(c.path);
    EXPECT_EQ(err.Message(), c.err);
    // The failure has to be wrapped and not just formatted into one string, so that a caller can
    // still get at the cause.
    EXPECT_FALSE(err.Cause().Message().empty());
    EXPECT_FALSE(env::Lookup("NAME").has_value());
    EXPECT_FALSE(env::Lookup("ID").has_value());
  }
}

// ---------------------------------------------------------------------------
// Users, variables, distributions.

TEST(RequireRootUser, ByName) {
  struct Case {
    const char* name;
    Result<std::string> user;
    std::string err;
    // Tells "somebody else is running this" from "the user could not be determined". Both fail,
    // but only the first may match ErrNotRoot.
    bool notRoot;
  };
  // The name decides, not the user ID: "toor" is refused even if its ID is 0. The name is printed
  // quoted and escaped, so a line feed in it cannot break the message.
  const std::vector<Case> cases = {
      {"root", std::string("root"), "", false},
      {"other user", std::string("admin"),
       "this command needs to be run as the root user, current user is \"admin\"", true},
      {"uid 0 under another name", std::string("toor"),
       "this command needs to be run as the root user, current user is \"toor\"", true},
      {"name quoted", std::string("a\"b\\c\n"),
       "this command needs to be run as the root user, current user is \"a\\\"b\\\\c\\n\"", true},
      {"lookup fails", Fail(Error("user: unknown userid 4242 and $USER or $HOME is not set")),
       "could not determine the current user: user: unknown userid 4242 and $USER or $HOME is not set", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = RequireRootUser([&] { return c.user; });
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(err.Is(ErrNotRoot), c.notRoot);
  }
}

TEST(CurrentUserName, DatabaseThenUserAndHome) {
  // The message names the real user ID of the process, which differs from host to host, so the
  // expected text is built at run time.
  std::string uid = std::to_string(::getuid());
  struct Case {
    const char* name;
    // Three outcomes are possible: a name, no entry, or a failed lookup. Only "no entry" may fall
    // back to USER and HOME; the last row sets both and still expects the lookup error.
    Result<std::optional<std::string>> entry;
    std::optional<std::string> user, home;
    std::string want, err;
  };
  const std::vector<Case> cases = {
      {"database entry", std::optional<std::string>("dbname"), "envuser", "/h", "dbname", ""},
      {"no entry: USER and HOME", std::optional<std::string>(), "envuser", "/home/envuser", "envuser", ""},
      {"no entry, USER unset", std::optional<std::string>(), std::nullopt, "/h", "",
       "user: unknown userid " + uid + " and $USER or $HOME is not set"},
      {"no entry, HOME empty", std::optional<std::string>(), "envuser", "", "",
       "user: unknown userid " + uid + " and $USER or $HOME is not set"},
      {"lookup error", Fail(Error("user: lookup userid 1: input/output error")), "envuser", "/h", "",
       "user: lookup userid 1: input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedVars vars({{"USER", c.user}, {"HOME", c.home}});
    auto got = CurrentUserName([&](unsigned) { return c.entry; });
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
  // Uses the real password file, so it asks only that the lookup does not fail. The user running
  // the tests may have no entry there, which is also a success.
  EXPECT_TRUE(LookupUserName(static_cast<unsigned>(::getuid())).has_value());
}

TEST(FindUserName, PasswordFileEntries) {
  // Lines that must not match sit among good ones: names that begin with "+" or "-", an empty
  // name, a line without an ID field, and IDs with a blank or a sign in front, which a lenient
  // number parser would accept. Three fields are enough for a match, as "nofields" shows.
  const std::string file =
      "root:x:0:0:root:/root:/bin/bash\n"
      "+::::::\n"
      "-nis:x:7:7::/:\n"
      ":x:8:8::/:\n"
      "short:x\n"
      "huge:x:4294967296:0::/:\n"
      "spaced:x: 9:9::/:\n"
      "signed:x:+10:10::/:\n"
      "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
      "again:x:1:1::/:\n"
      "nofields:x:11\n"
      "crlf:x:12:12::/:/bin/ash\r\n"
      "last:x:4242:4242::/:";  // no final line feed
  struct Case {
    unsigned uid;
    std::optional<std::string> want;
  };
  // ID 1 occurs twice and the first entry, "daemon", wins. Asking for 0xffffffff would find "huge"
  // if its 4294967296, one more than 32 bits can hold, were clamped to the largest value.
  const std::vector<Case> cases = {
      {0, "root"}, {1, "daemon"}, {7, std::nullopt},  {8, std::nullopt},  {9, std::nullopt},
      {10, std::nullopt}, {11, "nofields"}, {12, "crlf"}, {4242, "last"}, {0xffffffffu, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(FindUserName(file, c.uid), c.want) << c.uid;
  EXPECT_EQ(FindUserName("", 0), std::nullopt);
}

TEST(LookupUserName, ReadsThePasswordFile) {
  testing::TempDir dir;
  std::string path = (dir.path() / "passwd").string();
  testing::WriteFile(path, "root:x:0:0::/root:/bin/sh\nprobe:x:4242:4242::/:/bin/false\n");
  EXPECT_EQ(LookupUserNameIn(path, 4242).value(), std::optional<std::string>("probe"));
  EXPECT_EQ(LookupUserNameIn(path, 17).value(), std::nullopt);
  EXPECT_EQ(LookupUserNameIn((dir.path() / "missing").string(), 0).value(), std::nullopt) << "no file, no entry";
  // A directory can be opened but not read. That has to surface as an error and not as "no entry",
  // or CurrentUserName would go on to trust USER.
  auto dirErr = LookupUserNameIn(dir.path().string(), 0);
  ASSERT_FALSE(dirErr.has_value());
  EXPECT_EQ(dirErr.error().Message(), "user: lookup userid 0: read " + dir.path().string() + ": is a directory");
}

TEST(Environment, RequireEnvAndMajorRelease) {
  {
    ScopedVars vars({{"FW_PRESENT", "x"}, {"FW_EMPTY", ""}, {"FW_ABSENT", std::nullopt}});
    EXPECT_FALSE(requireEnv("FW_PRESENT"));
    // Present but empty counts as set, which is why an os-release file with VERSION="" passes the
    // host check.
    EXPECT_FALSE(requireEnv("FW_EMPTY"));
    EXPECT_EQ(requireEnv("FW_ABSENT").Message(), "FW_ABSENT env variable not set");
  }
  struct Case {
    std::optional<std::string> versionId;
    std::string major;
  };
  // The result is whatever precedes the first dot: all of "7", which has none, and nothing for
  // ".5".
  for (const Case& c : std::vector<Case>{{"9.3", "9"}, {"15.5", "15"}, {"7", "7"}, {"22.04", "22"}, {"", ""},
                                         {std::nullopt, ""}, {".5", ""}}) {
    ScopedVars vars({{"VERSION_ID", c.versionId}});
    EXPECT_EQ(GetMajorRelease(), c.major) << c.versionId.value_or("(unset)");
  }
}

TEST(IsSupportedOS, Table) {
  struct Case {
    std::optional<std::string> id;
    CACertCommandLines want;  // empty: unsupported
  };
  const CACertCommandLines rh{"yum repolist", "rpm -q ca-certificates openssl",
                              "yum install -y ca-certificates openssl"};
  const CACertCommandLines deb{"apt update", "dpkg-query -W ca-certificates openssl", "apt install -y ca-certificates"};
  const std::vector<Case> cases = {
      {"ol", rh},
      {"rhel", rh},
      {"rocky", rh},
      {"centos", rh},
      {"sles",
       {"zypper refresh", "rpm -q ca-certificates openssl ca-certificates-cacert ca-certificates-mozilla",
        "zypper install -y ca-certificates openssl ca-certificates-cacert ca-certificates-mozilla"}},
      {"debian", deb},
      {"ubuntu", deb},
      {"turrisos",
       {"opkg update", "opkg list-installed ca-certificates openssl",
        "opkg install libopenssl openssl-util libopenssl-conf"}},
      {"Rocky", {}},
      {"almalinux", {}},
      {"", {}},
      {std::nullopt, {}},
  };
  // Only its address is compared below; no command is run.
  shell::scriptRunner runner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.value_or("(unset)"));
    ScopedVars vars({{"ID", c.id}});
    auto got = IsSupportedOS(runner);
    // An empty refresh command marks a row whose ID must be refused. "Rocky" is one of them, since
    // the ID is matched with its case.
    if (c.want.refreshCommand.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), "failed determining the os distribution: unknown distribution");
      // The inner function gives the bare cause; IsSupportedOS adds the words in front of it.
      EXPECT_EQ(getCommandsForInstallingCACertificates().error().Message(), "unknown distribution");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->runner, &runner);
    EXPECT_EQ(got->refreshCommand, c.want.refreshCommand);
    EXPECT_EQ(got->checkCommand, c.want.checkCommand);
    EXPECT_EQ(got->installCommand, c.want.installCommand);
  }
}

// ---------------------------------------------------------------------------
// The whole check.

TEST(CompatibilityCheck, StepsInOrder) {
  const std::string rocky = "NAME=\"Rocky Linux\"\nVERSION=\"9.3 (Blue Onyx)\"\nID=\"rocky\"\nVERSION_ID=\"9.3\"\n";
  struct Case {
    const char* name;
    // Without a value no file is written, so the load fails at open.
    std::optional<std::string> osRelease;  // nullopt: no file
    // Applied after the clearing, as if the variables had been inherited from the calling shell.
    std::map<std::string, std::optional<std::string>> env;  // inherited variables
    Result<std::string> user;
    std::string machine;
    Error disk;
    // "OSR" stands for the path of the row's os-release file, which is known only once its
    // temporary directory exists.
    std::string err;
    // Shows where the check stopped: empty when loading failed, "user" alone when it ended between
    // the root check and the disk check, and both when it got as far as the disk.
    std::vector<std::string> steps;  // seams called, in order
    std::vector<std::string> records;
    std::string printed;
  };
  const Error lowDisk("disk space is low: / has 5 bytes of space left, exiting");
  const std::vector<Case> cases = {
      {"success", rocky, {}, std::string("root"), "x86_64", Error(), "", {"user", "disk"}, {}, ""},
      {"missing os-release comes before the root check", std::nullopt, {}, std::string("alice"), "x86_64", Error(),
       "could not load OSR: open OSR: no such file or directory", {}, {}, ""},
      {"malformed os-release", std::string("ID=\"rocky\nNAME=x\n"), {}, std::string("root"), "x86_64", Error(),
       "could not load OSR: unterminated quoted value \"rocky", {}, {}, ""},
      {"os-release whose expansion grows without end",
       std::string("NAME=x\nID=rocky\nA=0123456789abcdef\nB=$A$A$A$A\nC=$B$B$B$B\nD=$C$C$C$C\nE=$D$D$D$D\n"
                   "F=$E$E$E$E\nG=$F$F$F$F\nH=$G$G$G$G\nI=$H$H$H$H\n"),
       {}, std::string("root"), "x86_64", Error(), "could not load OSR: the value of H expands beyond 64 KiB", {}, {}, ""},
      {"user lookup fails", rocky, {}, Fail(Error("user: unknown userid 7 and $USER or $HOME is not set")), "x86_64", Error(),
       "could not determine the current user: user: unknown userid 7 and $USER or $HOME is not set", {"user"}, {},
       ""},
      {"not root", rocky, {}, std::string("alice"), "x86_64", Error(),
       "this command needs to be run as the root user, current user is \"alice\"", {"user"}, {}, ""},
      {"NAME absent", std::string("VERSION=1\nID=rocky\n"), {}, std::string("root"), "x86_64", Error(),
       "NAME env variable not set", {"user"}, {}, ""},
      {"VERSION absent", std::string("NAME=x\nID=rocky\n"), {}, std::string("root"), "x86_64", Error(),
       "VERSION env variable not set", {"user"}, {}, ""},
      {"VERSION absent from the file but inherited", std::string("NAME=x\nID=rocky\n"), {{"VERSION", "inherited"}},
       std::string("root"), "x86_64", Error(), "", {"user", "disk"}, {}, ""},
      {"empty quoted VERSION is present", std::string("NAME=x\nVERSION=\"\"\nID=rocky\n"), {}, std::string("root"), "x86_64",
       Error(), "", {"user", "disk"}, {}, ""},
      {"unsupported ID", std::string("NAME=x\nVERSION=1\nID=almalinux\n"), {}, std::string("root"), "x86_64", Error(),
       "failed determining the os distribution: unknown distribution", {"user"},
       {"level=ERROR msg=\"OS not supported\" err=\"failed determining the os distribution: unknown distribution\""},
       ""},
      {"ID absent", std::string("NAME=x\nVERSION=1\n"), {}, std::string("root"), "x86_64", Error(),
       "failed determining the os distribution: unknown distribution", {"user"},
       {"level=ERROR msg=\"OS not supported\" err=\"failed determining the os distribution: unknown distribution\""},
       ""},
      {"inherited ID wins over the file", rocky, {{"ID", "ubuntu"}}, std::string("root"), "x86_64", Error(), "",
       {"user", "disk"}, {}, ""},
      {"inherited unknown ID fails on a supported host", rocky, {{"ID", "Rocky"}}, std::string("root"), "x86_64", Error(),
       "failed determining the os distribution: unknown distribution", {"user"},
       {"level=ERROR msg=\"OS not supported\" err=\"failed determining the os distribution: unknown distribution\""},
       ""},
      {"aarch64 host", rocky, {}, std::string("root"), "aarch64", Error(), "", {"user", "disk"}, {}, ""},
      {"no agent package for the machine", rocky, {}, std::string("root"), "armv7l", Error(),
       "no OpenVox agent package for armv7l on rocky", {"user"},
       {"level=ERROR msg=\"OS not supported\" err=\"no OpenVox agent package for armv7l on rocky\""}, ""},
      {"turris installs a gem on any machine", std::string("NAME=TurrisOS\nVERSION=7.0\nID=turrisos\n"), {},
       std::string("root"), "armv7l", Error(), "", {"user", "disk"}, {}, ""},
      {"disk check fails", rocky, {}, std::string("root"), "x86_64", lowDisk,
       "disk space is low: / has 5 bytes of space left, exiting", {"user", "disk"}, {},
       prettyfmt::Red("check disk size failed: disk space is low: / has 5 bytes of space left, exiting") + "\n"},
  };
  shell::scriptRunner runner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string osr = (dir.path() / "os-release").string();
    if (c.osRelease) testing::WriteFile(osr, *c.osRelease);
    auto vars = ScopedVars::Cleared(c.osRelease.value_or(""));
    // A value that differs from kSystemPath, so that the check at the end can tell whether PATH
    // was replaced. The guard restores the real one after the row.
    vars["PATH"] = "/inherited/bin:/usr/bin:/bin";
    for (const auto& [k, v] : c.env) vars[k] = v;
    ScopedVars scoped(vars);

    std::vector<std::string> steps;
    StringWriter out;
    // The hooks capture locals of this loop body by reference, so they must not be used after the
    // row ends.
    CheckHooks hooks;
    hooks.osReleasePath = osr;
    // Not recorded in `steps`; its effect shows in the rows for armv7l and aarch64.
    hooks.machine = [&] { return c.machine; };
    hooks.currentUser = [&] {
      steps.push_back("user");
      return c.user;
    };
    // Left empty, this hook would select the real disk check, and the result would depend on the
    // free space of the test host.
    hooks.checkDiskSize = [&] {
      steps.push_back("disk");
      return c.disk;
    };
    hooks.out = &out;
    // Set up before the call so that it sees the records. An unsupported system or machine is
    // logged, whereas a low disk is printed to `out` and leaves no record.
    testing::LogCapture log(false);
    Error err = compatibilityCheck(runner, hooks);

    std::string want = c.err;
    // Replaces every occurrence, as the text for a missing file names the path twice. The search
    // restarts at the beginning each time, so the path itself must not contain "OSR".
    for (std::size_t p; (p = want.find("OSR")) != std::string::npos;) want.replace(p, 3, osr);
    EXPECT_EQ(err.Message(), want);
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(log.Records(), c.records);
    EXPECT_EQ(out.str(), c.printed);
    // PATH changes only after every step has passed; a failed check leaves the inherited value in
    // place.
    EXPECT_EQ(env::Get("PATH"), c.err.empty() ? std::string(kSystemPath) : "/inherited/bin:/usr/bin:/bin");
    // Made a std::string so that the text is compared and not the two pointers.
    if (c.name == std::string("not root")) {
      EXPECT_TRUE(err.Is(ErrNotRoot));
    }
    if (c.name == std::string("inherited ID wins over the file")) {
      EXPECT_EQ(env::Get("ID"), "ubuntu");
    }
  }
}

// After the check, a program is found in the agent's directory only when
// no earlier directory of the fixed search path has one of that name.
TEST(CompatibilityCheck, FixedSearchPathOrder) {
  // Sets the path directly instead of running the check, since only the order of the directories
  // matters here.
  ScopedVars vars({{"PATH", std::string(kSystemPath)}});
  auto sh = shell::LookPath("sh");
  ASSERT_TRUE(sh.has_value());
  // Distributions keep sh in different directories, so any of the four system ones will do. A hit
  // under /opt/puppetlabs would mean that the agent's files shadow the system's.
  EXPECT_TRUE(sh->starts_with("/usr/bin/") || sh->starts_with("/bin/") || sh->starts_with("/sbin/") ||
              sh->starts_with("/usr/sbin/"))
      << *sh;
  EXPECT_EQ(shell::LookPath("fw-agent-not-installed").error().Message(),
            "exec: \"fw-agent-not-installed\": executable file not found in $PATH");
}

}  // namespace
}  // namespace fenwarde::system
