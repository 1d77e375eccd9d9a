#include "internal/app/app.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fenwarde/settings.h"
#include "internal/core/env.h"
#include "internal/core/text.h"
#include "internal/core/writer.h"
#include "internal/kestova/client.h"
#include "internal/logger/logger.h"
#include "internal/prettyfmt/prettyfmt.h"
#include "internal/progress/progress.h"
#include "internal/system/system.h"

namespace fenwarde::app {

namespace {

using prettyfmt::Blue;
using prettyfmt::Green;
using prettyfmt::Red;
using prettyfmt::White;
using prettyfmt::Yellow;

bool Exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

std::string TrimLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  return s.substr(i);
}

// Reads up to and including the next line feed; false at the end of input
// (or a read error) with nothing read.
bool ReadLine(int fd, std::string& line, bool& atEnd) {
  line.clear();
  atEnd = false;
  char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      atEnd = true;
      return !line.empty();
    }
    line += c;
    if (c == '\n') return true;
  }
}

}  // namespace

bool shouldContinueAfterConfirmation(int fd, Writer& out) {
  for (;;) {
    (void)out.Write(fmt::format(" {} Please confirm to continue (Yes/No)? ", "❔"));
    std::string line;
    bool atEnd = false;
    ReadLine(fd, line, atEnd);
    std::string answer = TrimLower(line);
    if (answer.empty()) {
      if (atEnd) {
        (void)out.Write("\n Exiting the setup...\n");
        return false;
      }
      continue;
    }
    if (answer == "y" || answer == "yes") {
      (void)out.Write("\n");
      return true;
    }
    (void)out.Write("\n Exiting the setup...\n");
    return false;
  }
}

Error Install(const std::string& environment, config::Config cfg) {
  logger::InitLogger(progress::InitProgressBar(), cfg.Debug);

  std::string apiURL(env::Get("KESTOVA_ENV") == "1" ? settings::kBetaAPIURL : settings::kAPIURL);
  std::shared_ptr<api::KestovaClient> client = api::NewKestovaClient(apiURL, true, cfg.Certname);

  const std::optional<std::string>& token = config::InstallToken();
  cfg.Opensource = !token.has_value();
  std::shared_ptr<shell::Runner> runner = shell::DefaultRunner();
  auto servicePtr = std::make_shared<puppet::Service>(puppet::NewService(client, runner, cfg));
  const puppet::Service& service = *servicePtr;
  provisioner::Provisioner prov{client, servicePtr};
  if (!cfg.RepositoryURL.empty()) prov.seams.repositoryBaseURL = cfg.RepositoryURL;
  prov.seams.lockWaitLimit = provisioner::LockWaitLimit(prov.seams.lockWaitLimit);
  // A wait for the package lock shows on the step's spinner line.
  prov.onLockWait = [](const std::string& note) { progress::SetStepNote(note); };

  (void)service.RunLogged("echo Starting Fenwarde Install Setup ");

  Print(fmt::format(" {}  {} {} {} {} {} {}\n", "⚙️", White("Configuring Fenwarde on"), Yellow(cfg.Certname),
                    White("with Openvox Server"), Yellow(cfg.OpenvoxServer), White("and environment"),
                    Yellow(environment)));
  Print(fmt::format(" {}  Running this tool will install and configure {} in your system.\n", "⚙️",
                    Yellow("Openvox agent")));

  if (!cfg.AssumeYes && !shouldContinueAfterConfirmation()) return {};

  if (token) {
    Error err = progress::NonDeterministicFunc("Verifying Token", [&] {
      api::InstallScriptInput input{cfg.Certname, *token};
      Error e = client->VerifyInstallToken(input);
      text::Wipe(input.Token);
      return e;
    });
    // The token's last use: nothing after this sends it (the failure notice
    // carries an empty one), so its bytes go now.
    config::WipeInstallToken();
    if (err) return err;
  }

  if (Error err = config::SetOpensourceMode(!token.has_value())) {
    logger::Warn("failed to record opensource mode", {{"error", err}});
  }

  if (Error err = progress::NonDeterministicFunc("Checking Compatibility", [&]() -> Error {
        if (Error e = system::compatibilityCheck(*runner)) return e;
        if (Error e = service.CheckServerStatus()) {
          logger::Error("puppet server check failed", {{"error", e}});
          return e;
        }
        return {};
      })) {
    return err;
  }

  if (Exists(kAgentDisabledLock)) {
    Print(Red("Openvox has been disabled from the existing setup, can't proceed\npuppet agent --enable will enable the "
              "puppet agent\n") +
          "\n");
    (void)service.RunLogged("echo Exiting, openvox-agent is already installed and set to disabled");
    return {};
  }

  if (Error err = progress::NonDeterministicFunc("Installing Openvox", [&] { return prov.ProvisionPuppet(); })) {
    return err;
  }

  if (Error err = progress::NonDeterministicFunc("Configuring Openvox", [&]() -> Error {
        if (Error e = service.DisableAgentService()) return e;
        if (Error e = service.ConfigureAgent()) return e;
        return service.FacterNewSetup();
      })) {
    return err;
  }

  if (Error err = progress::NonDeterministicFunc("Running Openvox", [&]() -> Error {
        service.WaitForAgent(600);
        int code = service.RunAgent(true, "noop", environment);
        if (puppet::Succeeded(code)) {
          if (token) (void)client->UpdatePuppetLastRunReport();
          return {};
        }
        return Error(fmt::format("the openvox run failed with exit code {}", code));
      })) {
    return err;
  }

  (void)service.RunLogged("echo Finished Kestova Setup ");

  Print(fmt::format("{} {} {}\n", "\n ", "🎉", Green("Success!")));
  Print(fmt::format("\n {} {} {}\n", White("Head to"),
                    Blue(fmt::format("https://{}/user/servers", settings::kPortalHost)),
                    White("to add role and subscription.")));
  return {};
}

Error installAgentIfMissing(const provisioner::Provisioner& p, const puppet::Service& service, shell::Runner& runner,
                            const std::string& agentCommand) {
  if (Exists(agentCommand.c_str())) {
    logger::Info("openvox agent is already installed", {{"puppet", agentCommand}});
    return {};
  }
  logger::Info("installing the openvox agent");
  if (Error err = p.ProvisionPuppet()) return err;
  shell::Result r = runner.Quiet(agentCommand + " resource service puppet ensure=stopped enable=false");
  if (r.Err) return Error("failed to disable the puppet service: " + r.Err.Message(), r.Err);
  return service.FacterNewSetup();
}

Error InstallMasterless(config::Config cfg) {
  cfg.Opensource = true;
  std::shared_ptr<shell::Runner> runner = shell::DefaultRunner();
  auto servicePtr = std::make_shared<puppet::Service>(puppet::NewService(nullptr, runner, cfg));
  provisioner::Provisioner prov{nullptr, servicePtr};
  if (!cfg.RepositoryURL.empty()) prov.seams.repositoryBaseURL = cfg.RepositoryURL;
  prov.seams.lockWaitLimit = provisioner::LockWaitLimit(prov.seams.lockWaitLimit);

  if (Error err = system::compatibilityCheck(*runner)) return err;
  if (Error err = config::SetOpensourceMode(true)) {
    logger::Warn("failed to record opensource mode", {{"error", err}});
  }
  if (Error err = installAgentIfMissing(prov, *servicePtr, *runner)) return err;
  return servicePtr->ConfigureMasterless();
}

}  // namespace fenwarde::app
