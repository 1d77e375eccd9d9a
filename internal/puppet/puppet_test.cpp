#include "internal/puppet/puppet.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/env.h"
#include "internal/core/text.h"
#include "internal/interrupt/interrupt.h"
#include "internal/puppet/atomicfile.h"
#include "internal/puppet/serverurl.h"
#include "internal/puppet/shellword.h"
#include "internal/puppet/testing.h"
#include "internal/rpc/logserver.h"
#include "internal/shell/words.h"
#include "internal/kestova/testing.h"
#include "tests/support/https_server.h"
#include "tests/support/process.h"
#include "tests/support/support.h"

extern char** environ;

#if defined(__SANITIZE_ADDRESS__)
// The TLS library frees and reallocates its record buffers for every piece
// of a download; AddressSanitizer's default quarantine (256 MiB) keeps all
// of that freed memory resident, which the large-download test would read as
// growth. A small quarantine still catches use after free.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
#endif

namespace fenwarde::puppet {
namespace {

namespace fs = std::filesystem;
using fenwarde::testing::HttpsServer;
using fenwarde::testing::ReadFile;
using fenwarde::testing::SilentServer;
using fenwarde::testing::TempDir;
using fenwarde::testing::TestPKI;
using fenwarde::testing::WriteFile;
using testing::CapturedLog;
using testing::RecordingRunner;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kCert = "node-1.example.com";

config::Config settings(bool opensource, std::string server = "puppet.example.com") {
  config::Config c;
  c.Certname = kCert;
  c.OpenvoxServer = std::move(server);
  c.Opensource = opensource;
  return c;
}

// Paths of the agent's files inside `dir`.
Seams seamsIn(const fs::path& dir) {
  Seams s;
  s.paths.puppetConf = (dir / "puppet.conf").string();
  s.paths.factsDir = (dir / "facts.d").string();
  s.paths.factFile = (dir / "facts.d" / "new_installation.yaml").string();
  s.paths.agentCatalogLock = (dir / "agent_catalog_run.lock").string();
  s.paths.procDir = (dir / "proc").string();
  s.downloadRetry.delays = {};  // one attempt, unless a test asks for retries
  return s;
}

// The variables the agent would take over its configuration's proxy
// settings, unset: the agent's command line is then the plain one.
struct noAgentProxyVariables {
  env::Scoped a{"http_proxy", std::nullopt}, b{"HTTP_PROXY", std::nullopt}, c{"no_proxy", std::nullopt},
      d{"NO_PROXY", std::nullopt};
};

// An opensource service with a recording runner.
struct localService {
  explicit localService(std::string server = "puppet.example.com", RecordingRunner::Script script = {})
      : runner(std::make_shared<RecordingRunner>(std::move(script))),
        svc(NewServiceWith(nullptr, runner, settings(true, std::move(server)), std::nullopt, seamsIn(dir.path()))) {}
  noAgentProxyVariables unset;
  TempDir dir;
  std::shared_ptr<RecordingRunner> runner;
  Service svc;
};

// The catalog lock held by a live agent: this test process, whose name in
// the service's process directory is "puppet".
void holdLock(const Service& svc, std::string_view comm = "puppet\n", std::string_view cmdline = "") {
  fs::path proc = fs::path(svc.seams.paths.procDir) / std::to_string(::getpid());
  fs::create_directories(proc);
  WriteFile(proc / "comm", std::string(comm));
  WriteFile(proc / "cmdline", std::string(cmdline));
  WriteFile(svc.seams.paths.agentCatalogLock, std::to_string(::getpid()));
}

// A managed service whose Webtee streams to a plaintext log server here.
struct managedService {
  explicit managedService(std::string server = "puppet.example.com")
      : client(std::make_shared<api::testing::RecordingClient>()),
        runner(std::make_shared<RecordingRunner>()),
        svc(NewServiceWith(client, runner, settings(false, std::move(server)),
                           webtee::Webtee(logs.address(), client, teeSeams()), seamsIn(dir.path()))) {}
  static webtee::Seams teeSeams() {
    webtee::Seams s;
    s.noTLS = true;
    return s;
  }
  // Every line received by the log server over `calls` calls.
  std::vector<std::string> lines(std::size_t calls) {
    EXPECT_TRUE(logs.WaitForCalls(calls, std::chrono::seconds(10)));
    std::vector<std::string> out;
    for (const auto& c : logs.Calls()) {
      for (const auto& l : c.lines) out.push_back(l.line);
    }
    return out;
  }
  noAgentProxyVariables unset;
  TempDir dir;
  rpc::testing::LogServer logs;
  std::shared_ptr<api::testing::RecordingClient> client;
  std::shared_ptr<RecordingRunner> runner;
  Service svc;
};

// A real runner whose Run output goes to a file.
struct realRunner {
  realRunner() {
    fd = ::open((dir.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    runner = std::make_shared<shell::scriptRunner>(fd);
  }
  ~realRunner() { ::close(fd); }
  std::string output() const { return ReadFile(dir.path() / "out"); }
  TempDir dir;
  int fd = -1;
  std::shared_ptr<shell::Runner> runner;
};

// A fake `puppet` program first in PATH: it appends its arguments to a log
// and exits with $FAKE_PUPPET_EXIT.
struct fakePuppet {
  fakePuppet()
      : path("PATH", (dir.path() / "bin").string() + ":" + env::Get("PATH")),
        log("FAKE_PUPPET_LOG", (dir.path() / "calls").string()) {
    fs::path bin = dir.Write("bin/puppet",
                             "#!/bin/bash\necho \"$@\" >> \"$FAKE_PUPPET_LOG\"\necho agent output\n"
                             "if [ -n \"$FAKE_PUPPET_SIGNAL\" ]; then kill -\"$FAKE_PUPPET_SIGNAL\" $$; fi\n"
                             "exit \"${FAKE_PUPPET_EXIT:-0}\"\n");
    fs::permissions(bin, fs::perms::owner_all);
  }
  std::string calls() const { return fs::exists(dir.path() / "calls") ? ReadFile(dir.path() / "calls") : ""; }
  TempDir dir;
  env::Scoped path;
  env::Scoped log;
};

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Entries of a directory other than `keep`, to find stray temporary files.
std::vector<std::string> strayFiles(const fs::path& dir, const std::vector<std::string>& keep) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
  }
  return out;
}

class scopedUmask {
 public:
  explicit scopedUmask(mode_t m) : old_(::umask(m)) {}
  ~scopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Lowers the file size limit, as a full disk would stop a write.
class scopedFileSizeLimit {
 public:
  explicit scopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit l = old_;
    l.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &l);
  }
  ~scopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  sighandler_t oldHandler_;
};

// ---------------------------------------------------------------------------
// Values from outside as one shell word.

TEST(ShellWord, PlainValuesStayAsTheyAre) {
  for (const char* v : {"noop", "production_2", "/tmp/openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb",
                        "https://packages.example:8443/openvox/yum/openvox8/el/9/x86_64/x.rpm", "a=b,c@d%e"}) {
    EXPECT_EQ(ShellWord(v), v) << v;
  }
}

// Every value reads back as exactly itself, one word, through bash and
// through the runner's word splitter.
TEST(ShellWord, BashAndTheSplitterReadOneWord) {
  const std::vector<std::string> values = {
      "",
      "two words",
      "it's",
      "'",
      "''\\'",
      "$(touch /tmp/x)",
      "`id`",
      "${HOME}",
      "$HOME",
      "a;b",
      "a && b",
      "a|b",
      "> /etc/passwd",
      "*",
      "~",
      "~root",
      "#comment",
      "{a,b}",
      "a{1..3}",
      "\"quoted\"",
      "back\\slash",
      "line\nfeed",
      "tab\there",
      "Get \"https://host/status/v1/services\": Could not resolve host: host",
      "$((1+2))",
      "!event",
      "-n",
      "ünïcödé",
  };
  for (const auto& v : values) {
    std::string word = ShellWord(v);
    auto split = shell::SplitWords("echo " + word);
    ASSERT_TRUE(split.has_value()) << v << ": " << split.error().Message();
    EXPECT_THAT(*split, ElementsAre("echo", v)) << "splitter, value " << v;

    auto bash = fenwarde::testing::RunProcess({"/bin/bash", "-c", "printf '%s\\0' " + word}, {{"HOME", "/root"}});
    EXPECT_EQ(bash.exitStatus, 0) << v << bash.err;
    EXPECT_EQ(bash.out, v + std::string(1, '\0')) << "bash, value " << v;
  }
}

TEST(ShellWord, DropsNulBytes) { EXPECT_EQ(ShellWord(std::string("a\0b c", 5)), "'ab c'"); }

// ---------------------------------------------------------------------------
// Configuration and fact files.

TEST(ConfigureAgent, WritesTheServerHostAndPort) {
  struct Case {
    std::string server;
    std::string host;
    int port;
  };
  const std::vector<Case> cases = {
      {"puppet.example.com", "puppet.example.com", 443},
      {"https://puppet.example.com:8140", "puppet.example.com", 8140},
      {"https://puppet.example.com:8140/some/path?x=1", "puppet.example.com", 8140},
      {"https://puppet.example.com", "puppet.example.com", 443},
      {"https://user@puppet.example.com", "puppet.example.com", 443},
      {"https://[2001:db8::1]:8140", "2001:db8::1", 8140},
      {"https://[2001:db8::1]", "2001:db8::1", 443},
      {"puppet.example.com:8140", "puppet.example.com", 8140},
      {"10.0.0.1:8140", "10.0.0.1", 8140},
      {"[2001:db8::1]:8141", "2001:db8::1", 8141},
      {"https://puppet.example.com:99999", "puppet.example.com", 443},
      {"puppet.example.com:99999", "puppet.example.com:99999", 443},
      {"puppet.example.com:8140/path", "puppet.example.com:8140/path", 443},
      {"https://puppet.example.com:port", "https://puppet.example.com:port", 443},
  };
  for (const auto& c : cases) {
    localService s(c.server);
    ASSERT_FALSE(s.svc.ConfigureAgent()) << c.server;
    EXPECT_EQ(ReadFile(s.dir.path() / "puppet.conf"),
              "[main]\nserver = " + c.host +
                  "\ncertname = node-1.example.com\nstringify_facts = false\nmasterport = " + std::to_string(c.port) +
                  "\n\n[agent]\nreport = true\npluginsync = true\nnoop = true\n")
        << c.server;
    EXPECT_THAT(s.runner->commands(), IsEmpty()) << c.server;
  }
}

// A migrated agent keeps the environment its old configuration named.
TEST(ConfigureAgent, NamesTheEnvironmentItIsGiven) {
  localService s("puppet.example.com");
  s.svc.confEnvironment = "web_1";
  ASSERT_FALSE(s.svc.ConfigureAgent());
  EXPECT_THAT(ReadFile(s.dir.path() / "puppet.conf"),
              ::testing::EndsWith("\n[agent]\nreport = true\npluginsync = true\nnoop = true\nenvironment = web_1\n"));
  std::filesystem::remove(s.dir.path() / "puppet.conf");
  s.svc.confEnvironment = "web\n[main]";
  Error err = s.svc.ConfigureAgent();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("invalid agent environment"));
  EXPECT_FALSE(std::filesystem::exists(s.dir.path() / "puppet.conf"));
}

TEST(ConfigureAgent, NewFileTakesTheUmaskAndAnExistingFileKeepsItsMode) {
  for (mode_t mask : {mode_t{022}, mode_t{027}}) {
    scopedUmask um(mask);
    localService s;
    ASSERT_FALSE(s.svc.ConfigureAgent());
    EXPECT_EQ(modeOf(s.dir.path() / "puppet.conf"), 0644 & ~mask) << std::oct << mask;
  }

  localService s;
  fs::path conf = s.dir.path() / "puppet.conf";
  WriteFile(conf, "old content that is longer than the new one, so truncation shows ...........................\n"
                  "........................................................................................\n"
                  "........................................................................................\n"
                  "........................................................................................\n");
  ASSERT_EQ(::chmod(conf.c_str(), 0600), 0);
  bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(conf.c_str(), 4242, 4343), 0);
  }
  ASSERT_FALSE(s.svc.ConfigureAgent());
  std::string first = ReadFile(conf);
  ASSERT_FALSE(s.svc.ConfigureAgent());
  EXPECT_EQ(ReadFile(conf), first);
  EXPECT_THAT(first, StartsWith("[main]\nserver = puppet.example.com\n"));
  EXPECT_EQ(modeOf(conf), 0600u);
  if (root) {
    struct stat st {};
    ASSERT_EQ(::stat(conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
  }
  EXPECT_THAT(strayFiles(s.dir.path(), {"puppet.conf"}), IsEmpty());
}

TEST(ConfigureAgent, ALinkAtTheFinalNameIsReplacedNotFollowed) {
  localService s;
  fs::path target = s.dir.path() / "elsewhere";
  WriteFile(target, "untouched\n");
  fs::create_symlink(target, s.dir.path() / "puppet.conf");
  ASSERT_FALSE(s.svc.ConfigureAgent());
  EXPECT_EQ(ReadFile(target), "untouched\n");
  EXPECT_FALSE(fs::is_symlink(s.dir.path() / "puppet.conf"));
  EXPECT_THAT(ReadFile(s.dir.path() / "puppet.conf"), StartsWith("[main]\n"));
}

TEST(ConfigureAgent, WriteFailureIsEchoedAndWrapped) {
  localService s;
  // Where its directory should be, a file: the directory cannot be made.
  WriteFile(s.dir.path() / "blocked", "");
  s.svc.seams.paths.puppetConf = (s.dir.path() / "blocked" / "puppet.conf").string();
  Error err = s.svc.ConfigureAgent();
  std::string cause = "mkdir " + (s.dir.path() / "blocked").string() + ": file exists";
  EXPECT_EQ(err.Message(), "could not write " + s.svc.seams.paths.puppetConf + ": " + cause);
  EXPECT_EQ(err.Cause().Message(), cause);
  EXPECT_THAT(s.runner->commands(), ElementsAre("echo failed to configure puppet: '" + cause + "'"));
}

// A full disk in the middle of the write leaves the old file whole.
TEST(ConfigureAgent, InterruptedWriteLeavesTheOldFile) {
  localService s;
  fs::path conf = s.dir.path() / "puppet.conf";
  WriteFile(conf, "[main]\nserver = old\n");
  Error err;
  {
    scopedFileSizeLimit limit(16);
    err = s.svc.ConfigureAgent();
  }
  EXPECT_EQ(err.Message(), "could not write " + conf.string() + ": write " + conf.string() + ": file too large");
  EXPECT_EQ(ReadFile(conf), "[main]\nserver = old\n");
  EXPECT_THAT(strayFiles(s.dir.path(), {"puppet.conf"}), IsEmpty());
}

// A line feed in a value would add settings of its own to the file.
TEST(ConfigureAgent, RefusesControlCharactersInValues) {
  localService s("puppet.example.com\n[agent]\nnoop = false");
  Error err = s.svc.ConfigureAgent();
  EXPECT_EQ(err.Message(), "could not write " + s.svc.seams.paths.puppetConf +
                               ": invalid server \"puppet.example.com\\n[agent]\\nnoop = false\": contains a "
                               "control character");
  EXPECT_FALSE(fs::exists(s.svc.seams.paths.puppetConf));
  ASSERT_EQ(s.runner->commands().size(), 1u);
  EXPECT_THAT(s.runner->commands()[0], StartsWith("echo failed to configure puppet: 'invalid server"));

  localService m;
  m.svc.certName = "node\nserver = evil";
  EXPECT_EQ(m.svc.ConfigureMasterless().Message(),
            "could not write " + m.svc.seams.paths.puppetConf +
                ": invalid certname \"node\\nserver = evil\": contains a control character");
  EXPECT_FALSE(fs::exists(m.svc.seams.paths.puppetConf));
}

TEST(ConfigureMasterless, WritesTheServerlessConfiguration) {
  scopedUmask um(022);
  localService s("https://puppet.example.com:8140");
  ASSERT_FALSE(s.svc.ConfigureMasterless());
  EXPECT_EQ(ReadFile(s.dir.path() / "puppet.conf"), "[main]\ncertname = node-1.example.com\nreport = true\n");
  EXPECT_EQ(modeOf(s.dir.path() / "puppet.conf"), 0644u);

  WriteFile(s.dir.path() / "blocked", "");
  s.svc.seams.paths.puppetConf = (s.dir.path() / "blocked" / "puppet.conf").string();
  EXPECT_EQ(s.svc.ConfigureMasterless().Message(), "could not write " + s.svc.seams.paths.puppetConf + ": mkdir " +
                                                       (s.dir.path() / "blocked").string() + ": file exists");
  EXPECT_THAT(s.runner->commands(), IsEmpty());
}

// The directories the agent's files go into are made where they are
// missing, with the agent's modes, whatever the package made: Turris OS's
// gem makes none (its install then failed at "could not write
// /etc/puppetlabs/puppet/puppet.conf").
TEST(ConfigureAgent, MakesTheDirectoriesItWritesInto) {
  scopedUmask um(077);
  localService s;
  const fs::path etc = s.dir.path() / "etc" / "puppetlabs";
  s.svc.seams.paths.puppetConf = (etc / "puppet" / "puppet.conf").string();
  s.svc.seams.paths.factsDir = (etc / "facter" / "facts.d").string();
  s.svc.seams.paths.factFile = (etc / "facter" / "facts.d" / "new_installation.yaml").string();
  s.svc.seams.paths.sslDir = (etc / "puppet" / "ssl").string();
  ASSERT_FALSE(s.svc.ConfigureAgent());
  ASSERT_FALSE(s.svc.FacterNewSetup());  // its mkdir -p only recorded here
  for (const auto& dir : {etc, etc / "puppet", etc / "facter", etc / "facter" / "facts.d"}) {
    EXPECT_EQ(modeOf(dir), 0755u) << dir;
  }
  EXPECT_TRUE(fs::is_regular_file(etc / "puppet" / "puppet.conf"));
  EXPECT_TRUE(fs::is_regular_file(etc / "facter" / "facts.d" / "new_installation.yaml"));
}

std::chrono::system_clock::time_point localNoon(int year, int month, int day) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

TEST(FacterNewSetup, WritesTheLocalDateZeroPadded) {
  struct Case {
    int y, m, d;
    std::string digits;
  };
  for (const Case& c : {Case{2024, 3, 5, "20240305"}, Case{2031, 12, 31, "20311231"}, Case{1999, 1, 9, "19990109"}}) {
    realRunner out;
    localService s;
    s.svc.runner = out.runner;
    s.svc.seams.now = [&] { return localNoon(c.y, c.m, c.d); };
    CapturedLog log;
    ASSERT_FALSE(s.svc.FacterNewSetup()) << c.digits;
    EXPECT_EQ(ReadFile(s.dir.path() / "facts.d" / "new_installation.yaml"), "---\ninstall_date: " + c.digits + "\n");
    auto rec = log.find("facter external setup file created");
    ASSERT_FALSE(rec.is_null());
    EXPECT_EQ(rec.at("path"), s.svc.seams.paths.factFile);
  }
}

TEST(FacterNewSetup, CreatesTheDirectoryLocallyEvenWhenManaged) {
  managedService s;
  fs::create_directories(s.svc.seams.paths.factsDir);  // the recording runner makes nothing
  ASSERT_FALSE(s.svc.FacterNewSetup());
  EXPECT_THAT(s.runner->commands(), ElementsAre("mkdir -p " + s.svc.seams.paths.factsDir));
  EXPECT_THAT(s.runner->operations(), ElementsAre("Run"));
}

// When the directory cannot be made, the following write's failure is the
// one returned.
TEST(FacterNewSetup, DirectoryFailureIsLoggedAndTheWriteFailureReturned) {
  localService s("puppet.example.com", [](std::string_view c) {
    return c.starts_with("mkdir") ? RecordingRunner::Exit(1) : shell::Result{};
  });
  // Where the directory should be, a file.
  WriteFile(s.svc.seams.paths.factsDir, "");
  CapturedLog log;
  Error err = s.svc.FacterNewSetup();
  const std::string& path = s.svc.seams.paths.factFile;
  std::string cause = "mkdir " + s.svc.seams.paths.factsDir + ": file exists";
  EXPECT_EQ(err.Message(), "could not create " + path + ": " + cause);
  EXPECT_THAT(s.runner->commands(), ElementsAre("mkdir -p " + s.svc.seams.paths.factsDir,
                                                "echo cannot create external facter file: '" + cause + "'"));
  EXPECT_THAT(log.lines(), ElementsAre("ERROR failed to create facts directory", "DEBUG failed to write external facter file"));
  EXPECT_EQ(log.find("failed to create facts directory").at("error"), "exit status 1");
  auto rec = log.find("failed to write external facter file");
  EXPECT_EQ(rec.at("file_path"), path);
  EXPECT_EQ(rec.at("error"), cause);
}

// ---------------------------------------------------------------------------
// Logged runs and the agent's services.

TEST(RunLogged, OpensourceRunsLocallyAndReturnsTheExitStatus) {
  realRunner out;
  localService s;
  s.svc.runner = out.runner;
  EXPECT_FALSE(s.svc.RunLogged("echo hello   world"));
  Error err = s.svc.RunLogged("bash -c 'echo failing; exit 100'");
  EXPECT_EQ(err.Message(), "exit status 100");
  EXPECT_EQ(out.output(), "hello world\nfailing\n");
}

TEST(RunLogged, ManagedStreamsThroughBash) {
  managedService s;
  EXPECT_FALSE(s.svc.RunLogged("echo streamed | tr a-z A-Z"));
  EXPECT_THAT(s.lines(1), ElementsAre("STREAMED"));
  // A failed command's call is abandoned; only its error matters here.
  EXPECT_EQ(s.svc.RunLogged("exit 3").Message(), "command \"exit 3\" failed: exit status 3");
  EXPECT_EQ(s.client->notified().size(), 1u);
  EXPECT_THAT(s.runner->commands(), IsEmpty());
}

TEST(DisableAgentService, StopsBothServicesInOrderAndStopsAtTheFirstFailure) {
  env::Scoped id("ID", "ubuntu");
  const std::string upgrades = "puppet resource service unattended-upgrades ensure=stopped enable=false";
  const std::string agent = "puppet resource service puppet ensure=stopped enable=false";
  {
    localService s;
    CapturedLog log;
    EXPECT_FALSE(s.svc.DisableAgentService());
    EXPECT_THAT(s.runner->commands(), ElementsAre(upgrades, agent));
    EXPECT_THAT(log.lines(), ElementsAre("DEBUG puppet agent service disabled"));
  }
  {
    localService s("puppet.example.com", [](std::string_view) { return RecordingRunner::Exit(5); });
    EXPECT_EQ(s.svc.DisableAgentService().Message(), "exit status 5");
    EXPECT_THAT(s.runner->commands(), ElementsAre(upgrades));
  }
  {
    localService s("puppet.example.com",
                   [&](std::string_view c) { return c == agent ? RecordingRunner::Exit(7) : shell::Result{}; });
    EXPECT_EQ(s.svc.DisableAgentService().Message(), "exit status 7");
    EXPECT_THAT(s.runner->commands(), ElementsAre(upgrades, agent));
  }
}

TEST(DisableAgentService, RunsNothingOnTurris) {
  env::Scoped id("ID", "turrisos");
  localService s;
  EXPECT_FALSE(s.svc.DisableAgentService());
  EXPECT_THAT(s.runner->commands(), IsEmpty());
}

TEST(NewService, WebteeExactlyWhenManaged) {
  auto runner = std::make_shared<RecordingRunner>();
  Service open = NewService(nullptr, runner, settings(true, "https://p:8140"));
  EXPECT_FALSE(open.webtee.has_value());
  EXPECT_TRUE(open.opensource);
  EXPECT_EQ(open.certName, kCert);
  EXPECT_EQ(open.openvoxServer, "https://p:8140");
  EXPECT_EQ(open.seams.paths.puppetConf, "/etc/puppetlabs/puppet/puppet.conf");

  auto client = std::make_shared<api::testing::RecordingClient>();
  Service managed = NewService(client, runner, settings(false));
  ASSERT_TRUE(managed.webtee.has_value());
  EXPECT_EQ(managed.webtee->KestovaAPIURL(), webtee::NewWebtee(client).KestovaAPIURL());
  EXPECT_EQ(managed.apiClient, client);
}

// ---------------------------------------------------------------------------
// Agent runs.

TEST(Succeeded, AcceptedExitCodes) {
  struct Case {
    std::optional<std::string> id;
    int code;
    bool want;
  };
  const std::vector<Case> cases = {
      {"ubuntu", 0, true},  {"ubuntu", 2, true},   {"ubuntu", 6, true},   {"ubuntu", 1, false},
      {"ubuntu", 4, false}, {"ubuntu", -1, false}, {std::nullopt, 4, false}, {"turrisos", 4, true},
      {"turrisos", 1, false}, {"turrisos", 2, true},
  };
  for (const auto& c : cases) {
    env::Scoped id("ID", c.id);
    EXPECT_EQ(Succeeded(c.code), c.want) << c.id.value_or("(unset)") << " " << c.code;
  }
}

TEST(RunAgent, BuildsTheCommandLine) {
  localService s;
  s.svc.RunAgent(true, "noop", "");
  s.svc.RunAgent(false, "noop", "production_2");
  EXPECT_THAT(s.runner->commands(),
              ElementsAre("puppet agent -t --noop --detailed-exitcodes",
                          "puppet agent -t --noop --detailed-exitcodes --environment production_2"));
}

TEST(RunAgent, RefusesAnEnvironmentThatIsNotAName) {
  for (const char* bad : {"prod;reboot", "a b", "$(id)", "prod-1", "x\n"}) {
    localService s;
    CapturedLog log;
    AgentRun run = s.svc.RunAgent(true, "noop", bad);
    EXPECT_FALSE(run.Accepted()) << bad;
    EXPECT_EQ(RunFailureText(run), "the openvox run could not be started: invalid agent environment " +
                                       text::Quote(bad) + ": only letters, digits and \"_\" are allowed");
    EXPECT_THAT(s.runner->commands(), IsEmpty()) << bad;
    auto rec = log.find("refusing to run puppet agent");
    ASSERT_FALSE(rec.is_null()) << bad;
    EXPECT_EQ(rec.at("error"), "invalid agent environment " + text::Quote(bad) +
                                   ": only letters, digits and \"_\" are allowed");
  }
  EXPECT_FALSE(ValidateEnvironment(""));
  EXPECT_FALSE(ValidateEnvironment("Production_2"));
}

TEST(RunAgent, LocalRunReturnsTheAgentsCode) {
  env::Scoped id("ID", "ubuntu");
  fakePuppet puppet;
  struct Case {
    std::optional<std::string> exit;
    int want;
    bool errorRecord;
  };
  for (const Case& c : {Case{"0", 0, false}, Case{"2", 2, false}, Case{"6", 6, false}, Case{"1", 1, true},
                        Case{"4", 4, true}}) {
    env::Scoped code("FAKE_PUPPET_EXIT", c.exit);
    realRunner out;
    localService s;
    s.svc.runner = out.runner;
    CapturedLog log;
    EXPECT_EQ(s.svc.RunAgent(true, "noop", "staging").exitCode, c.want) << *c.exit;
    EXPECT_EQ(out.output(), "agent output\n");
    std::vector<std::string> want = {"INFO running puppet agent"};
    if (c.errorRecord) want.push_back("ERROR stdout error");
    EXPECT_EQ(log.lines(), want) << *c.exit;
    EXPECT_EQ(log.find("running puppet agent").at("mode"), "noop");
    if (c.errorRecord) {
      EXPECT_EQ(log.find("stdout error").at("error"), "exit status " + *c.exit);
    }
  }
  EXPECT_THAT(puppet.calls(), StartsWith("agent -t --noop --detailed-exitcodes --environment staging\n"));
}

// An agent that never ran to its end is a failed run, not exit code 0.
TEST(RunAgent, LocalAgentThatCannotStartIsAFailure) {
  env::Scoped path("PATH", "/nonexistent");
  realRunner out;
  localService s;
  s.svc.runner = out.runner;
  CapturedLog log;
  AgentRun run = s.svc.RunAgent(false, "noop", "");
  EXPECT_FALSE(run.Accepted());
  EXPECT_THAT(RunFailureText(run), StartsWith("the openvox run could not be started: "));
  EXPECT_THAT(RunFailureText(run), HasSubstr("executable file not found in $PATH"));
  auto rec = log.find("stdout error");
  ASSERT_FALSE(rec.is_null());
  EXPECT_THAT(rec.at("error").get<std::string>(), HasSubstr("executable file not found in $PATH"));
}

// Whatever the mode, the failure names the agent's own exit code, or the
// signal that ended it.
TEST(RunAgent, FailureTextNamesTheAgentsCodeOrSignal) {
  env::Scoped id("ID", "ubuntu");
  fakePuppet puppet;
  struct Case {
    std::string exit, signal, want;
  };
  for (bool remote : {false, true}) {
    for (const Case& c : {Case{"4", "", "the openvox run failed with exit code 4"},
                          Case{"1", "", "the openvox run failed with exit code 1"},
                          Case{"0", "TERM", "the openvox run was ended by signal SIGTERM"},
                          Case{"0", "KILL", "the openvox run was ended by signal SIGKILL"}}) {
      env::Scoped code("FAKE_PUPPET_EXIT", c.exit);
      env::Scoped sig("FAKE_PUPPET_SIGNAL", c.signal.empty() ? std::nullopt : std::optional(c.signal));
      CapturedLog log;
      AgentRun run;
      if (remote) {
        managedService s;
        run = s.svc.RunAgent(true, "noop", "");
      } else {
        realRunner out;
        localService s;
        s.svc.runner = out.runner;
        run = s.svc.RunAgent(true, "noop", "");
      }
      EXPECT_FALSE(run.Accepted()) << remote << " " << c.want;
      EXPECT_EQ(RunFailureText(run), c.want) << remote;
    }
  }
}

TEST(RunAgent, RemoteRunReturnsTheAgentsCode) {
  fakePuppet puppet;
  struct Case {
    std::optional<std::string> id;
    std::string exit;
    bool accepted;
  };
  for (const Case& c : {Case{"ubuntu", "0", true}, Case{"ubuntu", "2", true}, Case{"ubuntu", "6", true},
                        Case{"ubuntu", "1", false}, Case{"ubuntu", "4", false}, Case{"turrisos", "4", true}}) {
    env::Scoped id("ID", c.id);
    env::Scoped code("FAKE_PUPPET_EXIT", c.exit);
    managedService s;
    CapturedLog log;
    AgentRun run = s.svc.RunAgent(true, "noop", "");
    EXPECT_EQ(run.exitCode, std::stoi(c.exit)) << *c.id << " " << c.exit;
    EXPECT_EQ(run.Accepted(), c.accepted) << *c.id << " " << c.exit;
    if (c.accepted) {
      EXPECT_THAT(s.lines(1), ElementsAre("agent output"));
    }
    EXPECT_THAT(s.runner->commands(), IsEmpty());
    auto rec = log.find("remote-logged puppet run failed");
    if (!c.accepted) {
      ASSERT_FALSE(rec.is_null());
      EXPECT_EQ(rec.at("level"), "ERROR");
      EXPECT_THAT(rec.at("error").get<std::string>(), HasSubstr(c.exit));
    } else {
      EXPECT_TRUE(rec.is_null()) << log.lines().size();
    }
  }
}

TEST(RunAgent, WaitsForTheCertificateWhenAsked) {
  localService s;
  s.svc.waitForCertSeconds = 120;
  s.svc.RunAgent(false, "noop", "production");
  s.svc.waitForCertSeconds = 5;
  s.svc.RunAgent(false, "noop", "");
  EXPECT_THAT(s.runner->commands(),
              ElementsAre("puppet agent -t --noop --detailed-exitcodes --environment production --waitforcert 10 "
                          "--maxwaitforcert 120",
                          "puppet agent -t --noop --detailed-exitcodes --waitforcert 5 --maxwaitforcert 5"));
}

// A request the server has not signed: its fingerprint as the agent prints
// it; once the certificate is there, nothing.
TEST(UnsignedRequest, TheRequestWithoutItsCertificate) {
  localService s;
  fs::path ssl = s.dir.path() / "ssl";
  s.svc.seams.paths.sslDir = ssl.string();
  EXPECT_EQ(s.svc.UnsignedRequest(), std::nullopt);  // no request
  TempDir work;
  auto r = fenwarde::testing::RunProcess({"/bin/bash", "-c",
                       "cd '" + work.path().string() + "' && openssl req -new -newkey rsa:2048 -nodes -subj /CN=node-1.example.com -keyout key.pem -out "
                       "csr.pem 2>/dev/null && openssl req -in csr.pem -outform DER | openssl dgst -sha256 -c | "
                       "sed 's/.*= //' | tr a-f A-F"},
                      {{"PATH", "/usr/bin:/bin"}, {"HOME", work.path().string()}});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  fs::create_directories(ssl / "certificate_requests");
  fs::copy_file(work.path() / "csr.pem", ssl / "certificate_requests" / "node-1.example.com.pem");
  auto fp = s.svc.UnsignedRequest();
  ASSERT_TRUE(fp.has_value());
  EXPECT_EQ(*fp + "\n", r.out);
  fs::create_directories(ssl / "certs");
  WriteFile(ssl / "certs" / "node-1.example.com.pem", "a certificate\n");
  EXPECT_EQ(s.svc.UnsignedRequest(), std::nullopt);
}

// remoteLog false runs locally even in a managed installation.
TEST(RunAgent, ManagedServiceWithoutRemoteLogRunsLocally) {
  managedService s;
  s.svc.RunAgent(false, "noop", "");
  EXPECT_THAT(s.runner->commands(), ElementsAre("puppet agent -t --noop --detailed-exitcodes"));
}

// ---------------------------------------------------------------------------
// Waiting for a running agent.

struct fakeClock {
  std::chrono::system_clock::time_point t = std::chrono::system_clock::from_time_t(1700000000);
  // Each look at the clock moves it on by a millisecond.
  std::chrono::system_clock::time_point now() { return t += std::chrono::milliseconds(1); }
};

TEST(WaitForAgent, ReturnsAtOnceWithoutALock) {
  localService s;
  int sleeps = 0;
  s.svc.seams.sleep = [&](std::chrono::milliseconds) { ++sleeps; };
  CapturedLog log;
  s.svc.WaitForAgent(600);
  EXPECT_EQ(sleeps, 0);
  EXPECT_THAT(s.runner->commands(), ElementsAre("echo lock file not found"));
  EXPECT_THAT(log.lines(), ElementsAre("DEBUG puppet lock file not found"));
}

TEST(WaitForAgent, ZeroSecondsWarnsWithoutSleeping) {
  localService s;
  holdLock(s.svc);
  fakeClock clock;
  s.svc.seams.now = [&] { return clock.now(); };
  int sleeps = 0;
  s.svc.seams.sleep = [&](std::chrono::milliseconds) { ++sleeps; };
  CapturedLog log;
  s.svc.WaitForAgent(0);
  EXPECT_EQ(sleeps, 0);
  EXPECT_THAT(log.lines(), ElementsAre("WARN puppet still running, aborting wait"));
  EXPECT_THAT(s.runner->commands(), IsEmpty());
}

TEST(WaitForAgent, PollsUntilTheLockGoes) {
  localService s;
  holdLock(s.svc);
  fakeClock clock;
  s.svc.seams.now = [&] { return clock.now(); };
  s.svc.seams.pollInterval = std::chrono::milliseconds(5000);
  std::vector<std::chrono::milliseconds> sleeps;
  s.svc.seams.sleep = [&](std::chrono::milliseconds d) {
    sleeps.push_back(d);
    clock.t += d;
    if (sleeps.size() == 3) fs::remove(s.svc.seams.paths.agentCatalogLock);
  };
  CapturedLog log;
  s.svc.WaitForAgent(600);
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(5000)));
  EXPECT_THAT(log.lines(), ElementsAre("DEBUG puppet lock file not found"));
  EXPECT_THAT(s.runner->commands(), ElementsAre("echo lock file not found"));
}

TEST(WaitForAgent, AStopSignalEndsTheWait) {
  interrupt::ResetForTesting();
  localService s;
  holdLock(s.svc);
  fakeClock clock;
  s.svc.seams.now = [&] { return clock.now(); };
  int sleeps = 0;
  s.svc.seams.sleep = [&](std::chrono::milliseconds d) {
    clock.t += d;
    if (++sleeps == 2) interrupt::Deliver(SIGINT);
  };
  s.svc.WaitForAgent(600);
  EXPECT_EQ(sleeps, 2);
  interrupt::ResetForTesting();
}

TEST(WaitForAgent, GivesUpAfterTheDeadline) {
  localService s;
  holdLock(s.svc);
  fakeClock clock;
  s.svc.seams.now = [&] { return clock.now(); };
  int sleeps = 0;
  s.svc.seams.sleep = [&](std::chrono::milliseconds d) {
    ++sleeps;
    clock.t += d;
  };
  CapturedLog log;
  s.svc.WaitForAgent(12);
  EXPECT_EQ(sleeps, 3);  // looks at 0, 5, 10 and 15 seconds
  EXPECT_THAT(log.lines(), ElementsAre("WARN puppet still running, aborting wait"));
}

TEST(IsAgentRunning, AStaleLockIsNotWaitedFor) {
  using namespace std::string_literals;
  // A pid that was alive once and is gone now.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string name;
    std::string lock;  // the lock file's content
    std::string comm;  // the process's name in the process directory; empty: no entry
    std::string cmdline;
    std::string stale;  // the reason, or empty when the lock is held
  };
  const std::vector<Case> cases = {
      {"the agent", self + "\n", "puppet\n", "", ""},
      {"the agent's ruby", self, "ruby\n", "/opt/puppetlabs/puppet/bin/ruby\0/opt/puppetlabs/puppet/bin/puppet\0agent"s, ""},
      {"a live process not to be looked at", self, "", "", ""},
      {"empty", "", "puppet\n", "", "it names no process"},
      {"not a number", "12ab", "puppet\n", "", "it names no process"},
      {"zero", "0", "puppet\n", "", "it names no process"},
      {"process gone", std::to_string(gone), "", "", "its process is gone"},
      {"pid reused by another program", self, "sshd\n", "sshd: root", "its process is not the agent"},
      {"a ruby that is not the agent", self, "ruby\n", "ruby\0app.rb"s, "its process is not the agent"},
  };
  for (const auto& c : cases) {
    localService s;
    fs::path proc = fs::path(s.svc.seams.paths.procDir) / self;
    if (!c.comm.empty()) {
      fs::create_directories(proc);
      WriteFile(proc / "comm", c.comm);
      WriteFile(proc / "cmdline", c.cmdline);
    }
    WriteFile(s.svc.seams.paths.agentCatalogLock, c.lock);
    CapturedLog log;
    EXPECT_EQ(s.svc.IsAgentRunning(), c.stale.empty()) << c.name;
    auto rec = log.find("not waiting for a stale agent lock");
    if (c.stale.empty()) {
      EXPECT_TRUE(rec.is_null()) << c.name;
    } else {
      ASSERT_FALSE(rec.is_null()) << c.name;
      EXPECT_EQ(rec.at("reason"), c.stale) << c.name;
      EXPECT_EQ(rec.at("path"), s.svc.seams.paths.agentCatalogLock) << c.name;
    }
    EXPECT_THAT(s.runner->commands(), IsEmpty()) << c.name;
  }
}

TEST(IsAgentRunning, UnexaminableLockIsNotARun) {
  localService s;
  WriteFile(s.dir.path() / "file", "");
  s.svc.seams.paths.agentCatalogLock = (s.dir.path() / "file" / "lock").string();
  CapturedLog log;
  EXPECT_FALSE(s.svc.IsAgentRunning());
  EXPECT_THAT(s.runner->commands(), ElementsAre("echo error checking lock file"));
  auto rec = log.find("error checking lock file");
  ASSERT_FALSE(rec.is_null());
  EXPECT_EQ(rec.at("error"), "stat " + s.svc.seams.paths.agentCatalogLock + ": not a directory");
}

// ---------------------------------------------------------------------------
// The Puppet server probe.

TEST(ServerURL, ProbeBase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"puppet.example.com", "https://puppet.example.com"},
      {"puppet.example.com:8140", "https://puppet.example.com:8140"},
      {"10.0.0.1:8140", "https://10.0.0.1:8140"},
      {"https://puppet.example.com:8140", "https://puppet.example.com:8140"},
      {"http://puppet.example.com", "http://puppet.example.com"},
      {"https://[::1]:8140", "https://[::1]:8140"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ProbeBase(in), want) << in;
}

struct probePeer {
  TestPKI pki;  // the server's CA is not trusted: the probe does not verify
  HttpsServer server{pki};
};

TEST(CheckServerStatus, SelfSignedServerAnswering200Passes) {
  env::Scoped proxy("HTTPS_PROXY", "http://127.0.0.1:1");  // never used by the probe
  env::Scoped proxyLower("https_proxy", "http://127.0.0.1:1");
  probePeer peer;
  peer.server.Reply(200, "{\"status\":\"running\"}");
  // A bare host and port gets https:// first.
  localService s("localhost:" + std::to_string(peer.server.port()));
  EXPECT_FALSE(s.svc.CheckServerStatus());
  auto seen = peer.server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/status/v1/services");
  EXPECT_THAT(s.runner->commands(), IsEmpty());

  localService withScheme(peer.server.URL());
  EXPECT_FALSE(withScheme.svc.CheckServerStatus());
}

TEST(CheckServerStatus, OtherStatusFails) {
  probePeer peer;
  peer.server.Reply(503, "busy");
  localService s(peer.server.URL());
  EXPECT_EQ(s.svc.CheckServerStatus().Message(), "puppet server not reachable: 503");
  EXPECT_THAT(s.runner->commands(), IsEmpty());
}

TEST(CheckServerStatus, NoAnswerWithinTheLimitFailsAndIsEchoed) {
  SilentServer silent;
  realRunner out;
  localService s("localhost:" + std::to_string(silent.port()));
  s.svc.runner = out.runner;
  s.svc.seams.probeTimeout = std::chrono::milliseconds(200);
  Error err = s.svc.CheckServerStatus();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Get \"https://localhost:" + std::to_string(silent.port()) +
                              "/status/v1/services\": could not connect within 200 ms; if this host reaches the "
                              "Puppet server only through an HTTP proxy, give it with --agent-proxy http://HOST:PORT");
  // The echo prints the error text exactly, quotes and all.
  EXPECT_EQ(out.output(), "Unable to reach Puppetserver: " + err.Message() + "\n");
}

TEST(CheckServerStatus, ManagedEchoReachesTheLogStreamIntact) {
  managedService s("https://127.0.0.1:1");
  Error err = s.svc.CheckServerStatus();
  ASSERT_TRUE(err);
  EXPECT_THAT(s.lines(1), ElementsAre("Unable to reach Puppetserver: " + err.Message()));
}

// ---------------------------------------------------------------------------
// The package download.

struct repository {
  TestPKI pki;
  HttpsServer server{pki};
  env::Scoped trust{"SSL_CERT_FILE", pki.caFile().string()};
  env::Scoped p1{"HTTPS_PROXY", std::nullopt};
  env::Scoped p2{"https_proxy", std::nullopt};
  env::Scoped p3{"ALL_PROXY", std::nullopt};
  env::Scoped p4{"all_proxy", std::nullopt};
  env::Scoped p5{"NO_PROXY", std::nullopt};
  env::Scoped p6{"no_proxy", std::nullopt};
};

TEST(DownloadAgent, StoresA200Answer) {
  scopedUmask um(022);
  repository repo;
  repo.server.Reply(200, "package bytes", "application/octet-stream");
  localService s;
  fs::path dest = s.dir.path() / "openvox-agent.deb";
  EXPECT_FALSE(s.svc.DownloadAgent(dest.string(), repo.server.URL("/openvox/apt/x.deb")));
  EXPECT_EQ(ReadFile(dest), "package bytes");
  EXPECT_EQ(modeOf(dest), 0644u);
  EXPECT_EQ(repo.server.Requests().at(0).path, "/openvox/apt/x.deb");
  EXPECT_THAT(strayFiles(s.dir.path(), {"openvox-agent.deb"}), IsEmpty());
  EXPECT_THAT(s.runner->commands(), IsEmpty());
}

// In /tmp anyone may create the package's name first; the download must
// not end up owned by, or writable for, that user.
TEST(DownloadAgent, AnotherUsersFileInASharedDirectoryIsNotTakenOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a file of another user";
  scopedUmask um(022);
  repository repo;
  repo.server.Reply(200, "package bytes", "application/octet-stream");
  localService s;
  fs::path shared = s.dir.path() / "tmp";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  fs::path planted = shared / "pkg.deb";
  WriteFile(planted, "planted");
  ASSERT_EQ(::chown(planted.c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
  ASSERT_FALSE(s.svc.DownloadAgent(planted.string(), repo.server.URL("/pkg.deb")));
  struct stat st {};
  ASSERT_EQ(::stat(planted.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadFile(planted), "package bytes");
}

TEST(DownloadAgent, PinnedPackages) {
  const std::string good = "2e547448dcd0f2fcd9dbc386d33f1553369883451898177559bcf3e3b1083d16";  // "package bytes"
  const std::string longer = "3e13da236acc7a665ddcac5ade2ce632c44944f1c86a08a7585c6ae4060ee020";
  auto table = ParseSHA256Sums(good + "  openvox-agent.deb\n");
  ASSERT_TRUE(table.has_value());
  struct Case {
    std::string name;
    std::string body;
    std::string file;       // the package's name in the URL
    std::uint64_t maxBytes;
    std::string error;      // "" when it is stored
    bool requested;
  };
  const std::vector<Case> cases = {
      {"matching digest", "package bytes", "openvox-agent.deb", 1u << 30, "", true},
      {"one byte longer", "package bytesx", "openvox-agent.deb", 1u << 30,
       "checksum mismatch for openvox-agent.deb: expected " + good + ", got " + longer, true},
      {"name not in the table", "package bytes", "other.deb", 1u << 30,
       "no pinned checksum for other.deb: refusing to install it", false},
      {"larger than the limit", "package bytes", "openvox-agent.deb", 12,
       "failed to save file: package larger than 12 bytes refused", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    repository repo;
    repo.server.Reply(200, c.body, "application/octet-stream");
    localService s;
    s.svc.seams.checksums = &*table;
    s.svc.seams.maxPackageBytes = c.maxBytes;
    fs::path dest = s.dir.path() / "openvox-agent.deb";
    Error err = s.svc.DownloadAgent(dest.string(), repo.server.URL("/openvox/apt/" + c.file));
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(repo.server.Requests().size(), c.requested ? 1u : 0u);
    if (c.error.empty()) {
      EXPECT_EQ(ReadFile(dest), c.body);
      EXPECT_THAT(s.runner->commands(), IsEmpty());
    } else {
      EXPECT_FALSE(fs::exists(dest));
      EXPECT_THAT(strayFiles(s.dir.path(), {}), IsEmpty());
      if (c.error.starts_with("failed to save")) continue;
      EXPECT_THAT(s.runner->commands(), ElementsAre("echo openvox agent package refused: " + ShellWord(c.error)));
    }
  }
}

TEST(DownloadAgent, RefusedPackageIsReportedInAManagedInstall) {
  auto table = ParseSHA256Sums(std::string(64, 'a') + "  openvox-agent.deb\n");
  ASSERT_TRUE(table.has_value());
  repository repo;
  repo.server.Reply(200, "package bytes", "application/octet-stream");
  managedService m;
  m.svc.seams.checksums = &*table;
  fs::path dest = m.dir.path() / "openvox-agent.deb";
  Error err = m.svc.DownloadAgent(dest.string(), repo.server.URL("/openvox-agent.deb"));
  EXPECT_THAT(err.Message(), StartsWith("checksum mismatch for openvox-agent.deb: expected aaaa"));
  EXPECT_FALSE(fs::exists(dest));
  auto notified = m.client->notified();
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0].Certname, kCert);
  EXPECT_EQ(notified[0].Token, "");
  EXPECT_EQ(m.lines(1), std::vector<std::string>{"openvox agent package refused: " + err.Message()});
}

TEST(DownloadAgent, UnpinnedBuildWarnsOnce) {
  repository repo;
  repo.server.Reply(200, "package bytes", "application/octet-stream");
  localService s;
  PackageChecksums none;
  s.svc.seams.checksums = &none;
  CapturedLog logs;
  fs::path dest = s.dir.path() / "openvox-agent.deb";
  EXPECT_FALSE(s.svc.DownloadAgent(dest.string(), repo.server.URL("/openvox-agent.deb")));
  EXPECT_FALSE(s.svc.DownloadAgent(dest.string(), repo.server.URL("/openvox-agent.deb")));
  EXPECT_THAT(logs.lines(), ElementsAre("WARN agent packages are not pinned: installing unchecked"));
}

TEST(ParseSHA256Sums, Table) {
  const std::string hex(64, 'a');
  struct Case {
    std::string text;
    std::string error;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {"", ""},
      {hex + "  a.deb\n\n" + std::string(64, 'B') + " *b.rpm\n", ""},
      {hex + "  a.deb\n" + hex + "  a.deb\n", ""},
      {"zz  a.deb\n", "line 1: expected 64 hex digits, two characters and a file name"},
      {"\n" + std::string(63, 'a') + "g  a.deb\n", "line 2: expected 64 hex digits, two characters and a file name"},
      {hex + "\ta.deb\n", "line 1: expected two blanks (or a blank and \"*\") after the digest"},
      {hex + "  dir/a.deb\n", "line 1: invalid file name \"dir/a.deb\""},
      {hex + "  a.deb\n" + std::string(64, 'b') + "  a.deb\n", "line 2: \"a.deb\" is listed twice with different digests"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseSHA256Sums(c.text);
    EXPECT_EQ(t ? "" : t.error().Message(), c.error);
  }
  auto t = ParseSHA256Sums(hex + "  a.deb\n" + std::string(64, 'B') + " *b.rpm");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->byName.at("b.rpm"), std::string(64, 'b'));
}

TEST(DownloadAgent, TransientFailuresAreRetriedFromTheStart) {
  repository repo;
  std::atomic<int> n{0};
  repo.server.SetHandler([&](const fenwarde::testing::SeenRequest&, httplib::Response& res) {
    if (++n <= 2) {
      res.status = 503;
      res.set_header("Retry-After", "1");
      res.set_content("busy", "text/plain");
    } else {
      res.set_content("package bytes", "application/octet-stream");
    }
  });
  localService s;
  std::vector<std::chrono::milliseconds> waits;
  s.svc.seams.downloadRetry.delays = {std::chrono::milliseconds(5), std::chrono::milliseconds(6),
                                      std::chrono::milliseconds(7)};
  s.svc.seams.downloadRetry.sleep = [&](std::chrono::milliseconds d) { waits.push_back(d); };
  CapturedLog log;
  fs::path dest = s.dir.path() / "openvox-agent.deb";
  EXPECT_FALSE(s.svc.DownloadAgent(dest.string(), repo.server.URL("/openvox-agent.deb")));
  EXPECT_EQ(ReadFile(dest), "package bytes");
  EXPECT_EQ(n.load(), 3);
  // The answer's Retry-After (1 s) stands in for the back-off.
  EXPECT_THAT(waits, ElementsAre(std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)));
  auto rec = log.find("retrying");
  ASSERT_FALSE(rec.is_null());
  EXPECT_EQ(rec.at("cause"), "status 503");
  EXPECT_EQ(rec.at("request"), "the agent package download");
  EXPECT_THAT(strayFiles(s.dir.path(), {"openvox-agent.deb"}), IsEmpty());

  // A 404 is final at once; so is a refused connection after the last retry.
  n = 100;
  repo.server.Reply(404, "no", "text/plain");
  waits.clear();
  EXPECT_EQ(s.svc.DownloadAgent(dest.string(), repo.server.URL("/other.deb")).Message(),
            "puppet agent download failed with status 404");
  EXPECT_THAT(waits, IsEmpty());
  Error refused = s.svc.DownloadAgent((s.dir.path() / "x.deb").string(), "https://127.0.0.1:1/x.deb");
  EXPECT_THAT(refused.Message(), StartsWith("download failed: "));
  EXPECT_EQ(waits.size(), 3u);
  EXPECT_FALSE(fs::exists(s.dir.path() / "x.deb"));
}

// A repository that trickles the package just above the stall limit is
// given up at the download's deadline, which no retry extends.
TEST(DownloadAgent, TheWholeDownloadHasADeadline) {
  repository repo;
  std::atomic<int> requests{0};
  repo.server.SetHandler([&](const fenwarde::testing::SeenRequest&, httplib::Response& res) {
    ++requests;
    res.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return sink.write(std::string(100, 'x').data(), 100);
    });
  });
  localService s;
  s.svc.seams.downloadTimeout = std::chrono::milliseconds(300);
  s.svc.seams.downloadRetry.delays = {std::chrono::milliseconds(1)};
  s.svc.seams.downloadRetry.sleep = [](std::chrono::milliseconds) {};
  fs::path dest = s.dir.path() / "pkg.rpm";
  std::string url = repo.server.URL("/pkg.rpm");
  Error err = s.svc.DownloadAgent(dest.string(), url);
  EXPECT_EQ(err.Message(), "download failed: Get \"" + url + "\": did not finish within 300 ms");
  EXPECT_EQ(requests.load(), 1) << "not retried";
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_THAT(strayFiles(s.dir.path(), {}), IsEmpty());
}

TEST(DownloadTimeout, FromTheEnvironment) {
  const std::vector<std::pair<std::optional<std::string>, std::chrono::milliseconds>> cases = {
      {std::nullopt, std::chrono::minutes(30)}, {"", std::chrono::minutes(30)}, {"120", std::chrono::seconds(120)},
      {"0", std::chrono::minutes(30)},          {"1h", std::chrono::minutes(30)}, {"-5", std::chrono::minutes(30)},
  };
  for (const auto& [value, want] : cases) {
    env::Scoped v("FENWARDE_DOWNLOAD_TIMEOUT", value);
    EXPECT_EQ(DownloadTimeout(std::chrono::minutes(30)), want) << value.value_or("(unset)");
  }
}

// Only https, whoever builds the request; no user information or query of
// the URL in what is shown.
TEST(DownloadAgent, PlainHttpAndWhatIsShownOfTheURL) {
  repository repo;
  localService s;
  fs::path dest = s.dir.path() / "pkg.rpm";
  EXPECT_EQ(s.svc.DownloadAgent(dest.string(), "http://127.0.0.1:1/pkg.rpm").Message(),
            "download failed: Get \"http://127.0.0.1:1/pkg.rpm\": only https is allowed");
  repo.server.Reply(404, "not here", "text/plain");
  std::string base = repo.server.URL("/pkg.rpm");
  std::string secret = "https://mirror-user:s3cret@" + base.substr(8) + "?sig=t0ken";
  Error err = s.svc.DownloadAgent(dest.string(), secret);
  EXPECT_EQ(err.Message(), "puppet agent download failed with status 404");
  EXPECT_THAT(s.runner->commands(), ElementsAre("echo openvox agent package not found at " + base));
  Error refused = s.svc.DownloadAgent(dest.string(), "https://mirror-user:s3cret@127.0.0.1:1/pkg.rpm?sig=t0ken");
  EXPECT_THAT(refused.Message(), StartsWith("download failed: Get \"https://127.0.0.1:1/pkg.rpm\": "));
  EXPECT_THAT(refused.Message(), Not(HasSubstr("s3cret")));
  EXPECT_THAT(refused.Message(), Not(HasSubstr("t0ken")));
  EXPECT_FALSE(fs::exists(dest));
}

TEST(DownloadAgent, NotFoundIsEchoedAndLeavesNoFile) {
  repository repo;
  repo.server.Reply(404, "not here", "text/plain");
  localService s;
  fs::path dest = s.dir.path() / "openvox-agent.deb";
  std::string url = repo.server.URL("/openvox/yum/openvox8/el/9/x86_64/openvox-agent-8.28.1-1.el9.x86_64.rpm");
  EXPECT_EQ(s.svc.DownloadAgent(dest.string(), url).Message(), "puppet agent download failed with status 404");
  EXPECT_THAT(s.runner->commands(), ElementsAre("echo openvox agent package not found at " + url));
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_THAT(strayFiles(s.dir.path(), {}), IsEmpty());

  // A file from an earlier run is left as it was.
  WriteFile(dest, "earlier");
  EXPECT_TRUE(s.svc.DownloadAgent(dest.string(), url));
  EXPECT_EQ(ReadFile(dest), "earlier");
}

TEST(DownloadAgent, ConnectionFailure) {
  repository repo;
  localService s;
  fs::path dest = s.dir.path() / "pkg.rpm";
  std::string url = "https://127.0.0.1:1/pkg.rpm";
  Error err = s.svc.DownloadAgent(dest.string(), url);
  EXPECT_THAT(err.Message(), StartsWith("download failed: Get \"https://127.0.0.1:1/pkg.rpm\": "));
  EXPECT_THAT(err.Cause().Message(), StartsWith("Get \"https://127.0.0.1:1/pkg.rpm\": "));
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_THAT(strayFiles(s.dir.path(), {}), IsEmpty());
  EXPECT_THAT(s.runner->commands(), IsEmpty());
}

TEST(DownloadAgent, UntrustedServerFails) {
  repository repo;
  env::Scoped untrusted("SSL_CERT_FILE", (repo.pki.dir().path() / "nothing.pem").string());
  localService s;
  fs::path dest = s.dir.path() / "pkg.rpm";
  Error err = s.svc.DownloadAgent(dest.string(), repo.server.URL("/pkg.rpm"));
  EXPECT_THAT(err.Message(), StartsWith("download failed: "));
  EXPECT_FALSE(fs::exists(dest));
}

TEST(DownloadAgent, UnwritableDestination) {
  repository repo;
  localService s;
  std::string dest = (s.dir.path() / "missing" / "pkg.rpm").string();
  EXPECT_EQ(s.svc.DownloadAgent(dest, repo.server.URL("/pkg.rpm")).Message(),
            "failed to create file: open " + dest + ": no such file or directory");
}

TEST(DownloadAgent, WriteFailureLeavesNoFile) {
  repository repo;
  repo.server.Reply(200, std::string(1 << 20, 'x'), "application/octet-stream");
  localService s;
  fs::path dest = s.dir.path() / "pkg.rpm";
  Error err;
  {
    scopedFileSizeLimit limit(64 * 1024);
    err = s.svc.DownloadAgent(dest.string(), repo.server.URL("/pkg.rpm"));
  }
  EXPECT_EQ(err.Message(), "failed to save file: write " + dest.string() + ": file too large");
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_THAT(strayFiles(s.dir.path(), {}), IsEmpty());
}

std::int64_t statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stoll(line.substr(std::strlen(field)));
  }
  return -1;
}

unsigned char patternByte(std::size_t offset) { return static_cast<unsigned char>((offset * 131 + offset / 4096) & 0xff); }

// A stop signal during the download ends it at once (whatever the stall
// limit says) and leaves no file behind, temporary or final.
TEST(DownloadAgent, AStopSignalEndsItAndLeavesNothing) {
  interrupt::ResetForTesting();
  repository repo;
  std::atomic<bool> sent{false}, done{false};
  repo.server.SetHandler([&](const fenwarde::testing::SeenRequest&, httplib::Response& res) {
    res.set_content_provider(1 << 20, "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) {
                                 sent = sink.write("first bytes", 11);
                                 return sent.load();
                               }
                               // Then nothing, until the client has gone (bounded).
                               for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                               return false;
                             });
  });
  localService s;
  fs::path dest = s.dir.path() / "openvox-agent.deb";
  Error err;
  std::thread t([&] { err = s.svc.DownloadAgent(dest.string(), repo.server.URL("/openvox-agent.deb")); });
  for (int i = 0; i < 1000 && !sent; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // readiness wait
  interrupt::Deliver(SIGINT);
  t.join();
  done = true;
  EXPECT_EQ(err.Message(), "download failed: interrupted by SIGINT");
  EXPECT_TRUE(err.Is(interrupt::ErrInterrupted()));
  EXPECT_THAT(strayFiles(s.dir.path(), {}), IsEmpty());
  EXPECT_EQ(repo.server.Requests().size(), 1u) << "no retry once stopping";
  interrupt::ResetForTesting();
}

// The body goes to the file as it arrives: a 256 MiB package does not grow
// the process by anything like its size.
TEST(DownloadAgent, StreamsALargeBody) {
  constexpr std::size_t kSize = std::size_t{256} << 20;
  repository repo;
  repo.server.SetHandler([](const fenwarde::testing::SeenRequest&, httplib::Response& res) {
    res.set_content_provider(kSize, "application/octet-stream",
                             [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               char buf[64 * 1024];
                               std::size_t n = std::min(length, sizeof buf);
                               for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(patternByte(offset + i));
                               return sink.write(buf, n);
                             });
  });
  localService s;
  fs::path dest = s.dir.path() / "big.deb";
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // restart the peak-RSS count from here
  }
  std::int64_t before = statusKiB("VmRSS:");
  ASSERT_FALSE(s.svc.DownloadAgent(dest.string(), repo.server.URL("/big.deb")));
  std::int64_t peak = statusKiB("VmHWM:");
  ASSERT_GT(before, 0);
  EXPECT_LT(peak - before, 64 * 1024) << "peak " << peak << " KiB, before " << before << " KiB";

  ASSERT_EQ(fs::file_size(dest), kSize);
  std::ifstream in(dest, std::ios::binary);
  std::vector<char> buf(1 << 20);
  std::size_t offset = 0;
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i, ++offset) {
      ASSERT_EQ(static_cast<unsigned char>(buf[static_cast<std::size_t>(i)]), patternByte(offset)) << offset;
    }
  }
  EXPECT_EQ(offset, kSize);
}

// tinyproxy on a loopback port, as the proxy named by HTTPS_PROXY.
class tinyproxy {
 public:
  tinyproxy() {
    port_ = freePort();
    fs::path conf = dir_.Write("tinyproxy.conf", "Port " + std::to_string(port_) +
                                                     "\nListen 127.0.0.1\nTimeout 60\nLogFile \"" +
                                                     (dir_.path() / "tinyproxy.log").string() +
                                                     "\"\nLogLevel Connect\nMaxClients 4\nAllow 127.0.0.1\n");
    std::vector<std::string> args = {"tinyproxy", "-d", "-c", conf.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "tinyproxy", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // Wait until it accepts connections (bounded, so a broken proxy fails
    // the test instead of hanging it).
    for (int i = 0; i < 500 && pid_ > 0 && !accepts(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~tinyproxy() { stop(); }
  bool started() const { return pid_ > 0 && accepts(); }
  int port() const { return port_; }
  // Stops the proxy and returns its log.
  std::string stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    fs::path log = dir_.path() / "tinyproxy.log";
    return fs::exists(log) ? ReadFile(log) : "";
  }

 private:
  static int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }
  bool accepts() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST(DownloadAgent, GoesThroughTheProxyFromTheEnvironment) {
  repository repo;
  repo.server.Reply(200, "via proxy", "application/octet-stream");
  tinyproxy proxy;
  ASSERT_TRUE(proxy.started()) << "tinyproxy did not start (scripts/install-deps.sh installs it)";
  env::Scoped viaProxy("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  localService s;
  fs::path dest = s.dir.path() / "pkg.deb";
  ASSERT_FALSE(s.svc.DownloadAgent(dest.string(), repo.server.URL("/pkg.deb")));
  EXPECT_EQ(ReadFile(dest), "via proxy");
  EXPECT_THAT(proxy.stop(), HasSubstr("CONNECT localhost:" + std::to_string(repo.server.port())));
}

// ---------------------------------------------------------------------------
// The atomic file on its own.

TEST(AtomicFile, DiscardLeavesNothing) {
  TempDir dir;
  fs::path p = dir.path() / "f";
  {
    AtomicFile f;
    ASSERT_FALSE(f.Create(p.string()));
    ASSERT_FALSE(f.Write("half"));
  }
  EXPECT_THAT(strayFiles(dir.path(), {}), IsEmpty());
  ASSERT_FALSE(WriteFileAtomic(p.string(), "whole\n"));
  EXPECT_EQ(ReadFile(p), "whole\n");
}

// A writer killed before it could remove its temporary file (SIGKILL)
// leaves it behind; the next write of the same file removes it. Other
// files, another file's temporaries and look-alikes stay.
TEST(AtomicFile, StaleTemporariesOfTheFileAreRemoved) {
  TempDir dir;
  fs::path p = dir.path() / "puppet.conf";
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {".puppet.conf.tmp-k3x9a0b1c2", true},
      {".puppet.conf.tmp-short", false},
      {".puppet.conf.tmp-UPPERCASE0", false},
      {".other.conf.tmp-k3x9a0b1c2", false},
      {"puppet.conf.tmp-k3x9a0b1c2", false},
  };
  for (const auto& c : cases) WriteFile(dir.path() / c.name, "left by a killed run");
  fs::create_directory(dir.path() / ".puppet.conf.tmp-d1rector00");
  ASSERT_FALSE(WriteFileAtomic(p.string(), "[main]\n"));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir.path() / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(dir.path() / ".puppet.conf.tmp-d1rector00")) << "only regular files are removed";
  EXPECT_EQ(ReadFile(p), "[main]\n");
}

}  // namespace
}  // namespace fenwarde::puppet
