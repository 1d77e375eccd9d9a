// The program's settings: a binder that resolves a key from a command-line
// flag, the environment or a default; one getter per key; the settings record
// and the opensource-mode marker file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/certs/cabundle.h"
#include "internal/core/error.h"

namespace fenwarde::config {

// A command-line flag as the binder sees it: filled by the command after
// parsing and read by the binder whenever a key is resolved.
struct Flag {
  bool changed = false;      // given on the command line
  std::string value;         // its value as text ("true"/"false" for a boolean)
  std::string defaultValue;  // the flag's default, as text
};

class Binder {
 public:
  // The flag must outlive the binder's use of it.
  void BindFlag(const std::string& key, const Flag* flag);
  // Environment names tried after the automatic one (the key in upper case).
  void BindEnv(const std::string& key, std::vector<std::string> names);
  void SetDefault(const std::string& key, std::string value);

  // Resolution, first match wins: a flag given on the command line; the
  // environment names in order (a variable set to "" counts as unset); the
  // registered default; an absent bound flag's default; nothing.
  std::optional<std::string> Find(const std::string& key) const;
  std::string GetString(const std::string& key) const;
  // True exactly for "1", "t", "T", "true", "TRUE" and "True".
  bool GetBool(const std::string& key) const;

 private:
  std::map<std::string, const Flag*> flags_;
  std::map<std::string, std::vector<std::string>> envs_;
  std::map<std::string, std::string> defaults_;
};

bool ParseBool(std::string_view s);

// The process-wide binder, created on first use with the environment names
// and defaults of the keys known to this command.
Binder& GetBinder();
// Replaces the process-wide binder by a fresh one (tests).
void ResetBinderForTesting();

bool IsDebug();
std::string GetCertname();
std::string GetOpenvoxServer();
bool NoReboot();
bool ShouldSkipOpenvox();
std::string GetSecurityExporterURL();

// The install token. The command takes it out of the environment at start-up
// (no child process ever sees it) and keeps it here; its presence, even
// empty, selects the managed installation.
void SetInstallToken(std::optional<std::string> token);
const std::optional<std::string>& InstallToken();
// Overwrites the token's bytes once its last use has passed; the token then
// reads as present but empty (the mode stays managed).
void WipeInstallToken();

// The challenge password of the agent's certificate request
// (FENWARDE_CHALLENGE_PASSWORD), a secret like the token: the command takes
// it out of the environment at start-up and keeps it here. It never reaches
// a record, an error text, the terminal or a command line.
void SetChallengePassword(std::optional<std::string> password);
const std::optional<std::string>& ChallengePassword();

// Overwrites the bytes of both secrets, the token and the challenge
// password; each then reads as present but empty, so the mode and what the
// plan says stay as they were. For every way out of a run once they are of
// no more use: the install's end, a dry run (which never sends them), a
// declined question, a refusal at start.
void WipeSecrets();
// Wipes both secrets on every return from the scope that holds it.
class WipeSecretsOnReturn {
 public:
  WipeSecretsOnReturn() = default;
  ~WipeSecretsOnReturn() { WipeSecrets(); }
  WipeSecretsOnReturn(const WipeSecretsOnReturn&) = delete;
  WipeSecretsOnReturn& operator=(const WipeSecretsOnReturn&) = delete;
};

// The package repository's base URL: --repository-url, then
// FENWARDE_REPOSITORY_URL, then the build's setting; without a trailing "/".
std::string GetRepositoryURL();

struct Config {
  bool Debug = false;
  std::string Certname;
  std::string OpenvoxServer;
  bool NoReboot = false;
  bool SkipOpenvox = false;
  std::string SecurityExporterURL;
  bool Opensource = false;
  // Not from the binder: the command sets them.
  bool AssumeYes = false;       // -y/--yes: the confirmation is answered "yes"
  std::string RepositoryURL;    // GetRepositoryURL()
  // --wait-for-cert: how long the first agent run waits for the server to
  // sign its certificate; 0: it does not wait.
  int WaitForCertSeconds = 0;
  // --ca-fingerprint or --ca-file: the CA trusted instead of whatever the
  // server hands out on the first contact (fingerprint empty: none).
  certs::CAPin PinnedCA;
  // --reenrol: an SSL directory that is there is moved aside and the agent
  // enrols afresh.
  bool Reenrol = false;
  // --migrate: an agent of another kind on the host is replaced by
  // OpenVox's, keeping its certificate, certname, server and environment.
  bool Migrate = false;
  // What the command line or the environment gave, before resolution:
  // --certname/CERTNAME (empty: none), whether --puppet-server/PUPPET_SERVER
  // and -E/OPENVOX_ENVIRONMENT were given. A migration keeps the old agent's
  // values for those not given.
  std::string GivenCertname;
  bool ServerGiven = false;
  bool EnvironmentGiven = false;
  // --extension and --csr-attribute, checked, as NAME and VALUE.
  std::vector<std::pair<std::string, std::string>> Extensions;
  std::vector<std::pair<std::string, std::string>> CustomAttributes;
  // --server-list: the Puppet servers the agent tries in this order, each
  // "HOST:PORT" (OpenvoxServer is then the first); empty: OpenvoxServer
  // alone.
  std::vector<std::string> ServerList;
  // --ca-server as "HOST:PORT"; empty: the server the agent lands on is its
  // CA.
  std::string CAServer;
  // --agent-proxy (FENWARDE_AGENT_PROXY) as "http://HOST:PORT"; empty: the
  // agent goes to its servers directly.
  std::string AgentProxy;
  // The environment puppet.conf names for the agent's own runs; empty:
  // none (the agent asks for production, or where the server puts it). A
  // migration keeps the one the old configuration named (-E's, when given).
  std::string ConfEnvironment;
};

inline constexpr std::string_view kOpensourceMarkerPath = "/etc/kestova/opensource-mode";
inline constexpr std::string_view kOpensourceMarkerContent = "This node was set up without an Kestova token.\n";

// Reads the getters, then whether the marker exists (any kind of entry).
Config Load(const std::string& markerPath = std::string(kOpensourceMarkerPath));

// true: writes the marker (its directory created with 0755); false: removes
// it, whatever kind of entry it is (a missing marker is fine).
Error SetOpensourceMode(bool opensource, const std::string& markerPath = std::string(kOpensourceMarkerPath));

}  // namespace fenwarde::config
