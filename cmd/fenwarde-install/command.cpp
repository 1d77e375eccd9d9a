#include "cmd/fenwarde-install/command.h"

#include <signal.h>
#include <sys/prctl.h>

#include <fmt/format.h>

#include <algorithm>

#include "fenwarde/settings.h"
#include "internal/checkconnectivity/checkconnectivity.h"
#include "internal/config/config.h"
#include "internal/core/env.h"
#include "internal/core/writer.h"
#include "internal/interrupt/interrupt.h"
#include "internal/logger/logger.h"
#include "internal/prettyfmt/prettyfmt.h"
#include "internal/puppet/checksums.h"

namespace fenwarde::command {

namespace {

VerbEntry installEntry() {
  return MakeVerbEntry(&InstallVerb, [](int argc, char** argv, const std::vector<std::string>& args, const Flows& flows) {
    return RunInstall(argc, argv, args, flows, true);
  });
}

// What every verb's process shares, before anything else happens. false:
// the process cannot go on (logged).
bool startProcess() {
  // No core dump and no ptrace by other users of this process, whose memory
  // holds the install token.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Before any thread or child process exists. An installer started with
  // SIGCHLD ignored (some job runners do that) would have its children
  // reaped by the kernel, and every wait for a command would fail.
  ::signal(SIGCHLD, SIG_DFL);
  // The install token stays in this process: no command, package script or
  // agent plugin run later inherits it.
  config::SetInstallToken(env::Take("TOKEN"));
  config::SetChallengePassword(env::Take("FENWARDE_CHALLENGE_PASSWORD"));
  // SIGINT, SIGTERM and SIGHUP are received by a thread of their own from
  // here on (see interrupt); every later thread inherits the mask.
  interrupt::Install();
  if (Error e = checkconnectivity::Init()) {
    logger::Error(e.Message());
    return false;
  }
  return true;
}

// The verb named on the command line, taken out of `args`; null: none (the
// install, with the command line as it is).
const VerbEntry* chooseVerb(std::vector<std::string>& args) {
  static InstallOptions scratch;
  const auto installOptions = InstallVerb(scratch).options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") return nullptr;
    if (a.size() > 1 && a[0] == '-') {
      // "--name value": the value is not a verb.
      if (a.find('=') == std::string::npos && TakesValue(installOptions, a)) ++i;
      continue;
    }
    for (const auto& v : Verbs()) {
      if (v.name == a) {
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
        return &v;
      }
    }
    return nullptr;
  }
  return nullptr;
}

}  // namespace

const std::vector<VerbEntry>& Verbs() {
  static const std::vector<VerbEntry> verbs = {CompletionVerb(), installEntry(), StatusVerb(), UninstallVerb()};
  return verbs;
}

std::optional<int> ParseVerb(const Verb& verb, const std::vector<std::string>& args, const bool& help,
                             Parsed& parsed) {
  auto p = Parse(verb, args);
  if (!p) {
    logger::Error(p.error().Message());
    return 1;
  }
  if (help) {
    Print(VerbHelp(verb));
    return 0;
  }
  parsed = std::move(*p);
  return std::nullopt;
}

std::string VerbHelp(const Verb& verb) {
  std::string out = fmt::format("{}\n\nUsage:\n  {} {} [flags]\n", verb.summary, kName, verb.name);
  if (!verb.examples.empty()) out += fmt::format("\nExamples:\n{}\n", verb.examples);
  out += fmt::format("\nFlags:\n{}", FlagTable(verb.options));
  return out;
}

std::string HelpText() {
  static InstallOptions scratch;
  Verb install = InstallVerb(scratch);
  std::size_t width = 0;
  for (const auto& v : Verbs()) width = std::max(width, v.name.size());
  std::string commands;
  for (const auto& v : Verbs()) {
    commands += "  " + v.name + std::string(width - v.name.size() + 2, ' ') + v.summary + "\n";
  }
  return fmt::format(
      "{0}\n\nUsage:\n  {1} [flags]\n  {1} [command]\n\nExamples:\n{2}\n\nAvailable Commands:\n{3}\nFlags:\n{4}\n"
      "Use \"{1} [command] --help\" for more information about a command.\n",
      kShort, kName, install.examples, commands, FlagTable(install.options));
}

std::string VersionText() {
  std::size_t n = puppet::BuiltInChecksums().byName.size();
  return fmt::format("{} version {}\n{}\n", kName, settings::kVersion,
                     n == 0 ? std::string("(agent packages not pinned)") : fmt::format("(agent packages pinned: {})", n));
}

void PrintBanner() {
  Print(fmt::format("\n {}  {} version {}\n", "⚙️", prettyfmt::White(kName), prettyfmt::Yellow(settings::kVersion)));
}

int Main(int argc, char** argv, const Flows& flows) {
  // Every way out of the process wipes the secrets startProcess took.
  config::WipeSecretsOnReturn wipeSecrets;
  if (!startProcess()) return 1;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const VerbEntry* verb = chooseVerb(args)) return verb->run(argc, argv, args, flows);
  return RunInstall(argc, argv, args, flows, false);
}

}  // namespace fenwarde::command
