#include "internal/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "fenwarde/settings.h"
#include "internal/core/env.h"
#include "internal/core/dryrun.h"
#include "internal/core/file.h"
#include "internal/core/text.h"

namespace fenwarde::config {

void Binder::BindFlag(const std::string& key, const Flag* flag) { flags_[key] = flag; }

void Binder::BindEnv(const std::string& key, std::vector<std::string> names) {
  auto& list = envs_[key];
  list.insert(list.end(), names.begin(), names.end());
}

void Binder::SetDefault(const std::string& key, std::string value) { defaults_[key] = std::move(value); }

std::optional<std::string> Binder::Find(const std::string& key) const {
  auto f = flags_.find(key);
  if (f != flags_.end() && f->second != nullptr && f->second->changed) return f->second->value;

  std::string automatic = key;
  std::transform(automatic.begin(), automatic.end(), automatic.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::vector<std::string> names{automatic};
  if (auto e = envs_.find(key); e != envs_.end()) names.insert(names.end(), e->second.begin(), e->second.end());
  for (const auto& name : names) {
    auto v = env::Lookup(name);
    if (v && !v->empty()) return v;
  }

  if (auto d = defaults_.find(key); d != defaults_.end()) return d->second;
  if (f != flags_.end() && f->second != nullptr) return f->second->defaultValue;
  return std::nullopt;
}

std::string Binder::GetString(const std::string& key) const { return Find(key).value_or(""); }

bool Binder::GetBool(const std::string& key) const {
  auto v = Find(key);
  return v && ParseBool(*v);
}

bool ParseBool(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
}

namespace {

std::unique_ptr<Binder> NewBinder() {
  auto b = std::make_unique<Binder>();
  b->BindEnv("puppet-server", {"PUPPET_SERVER"});
  b->SetDefault("puppet-server", std::string(settings::kDefaultPuppetServer));
  b->BindEnv("repository-url", {"FENWARDE_REPOSITORY_URL"});
  b->SetDefault("repository-url", std::string(settings::kRepositoryURL));
  return b;
}

std::unique_ptr<Binder>& Slot() {
  static std::unique_ptr<Binder> binder;
  return binder;
}

}  // namespace

Binder& GetBinder() {
  auto& b = Slot();
  if (!b) b = NewBinder();
  return *b;
}

void ResetBinderForTesting() { Slot() = NewBinder(); }

bool IsDebug() { return GetBinder().GetBool("debug"); }
std::string GetCertname() { return GetBinder().GetString("certname"); }
std::string GetOpenvoxServer() { return GetBinder().GetString("puppet-server"); }
bool NoReboot() { return GetBinder().GetBool("no-reboot"); }
bool ShouldSkipOpenvox() { return GetBinder().GetBool("skip-openvox"); }
std::string GetSecurityExporterURL() { return GetBinder().GetString("security-exporter-url"); }

namespace {
std::optional<std::string>& installToken() {
  static std::optional<std::string> token;
  return token;
}
}  // namespace

void SetInstallToken(std::optional<std::string> token) { installToken() = std::move(token); }
const std::optional<std::string>& InstallToken() { return installToken(); }
void WipeInstallToken() {
  if (installToken()) text::Wipe(*installToken());
}

namespace {
std::optional<std::string>& challengePassword() {
  static std::optional<std::string> password;
  return password;
}
}  // namespace

void SetChallengePassword(std::optional<std::string> password) { challengePassword() = std::move(password); }
const std::optional<std::string>& ChallengePassword() { return challengePassword(); }

void WipeSecrets() {
  WipeInstallToken();
  if (challengePassword()) text::Wipe(*challengePassword());
}

std::string GetRepositoryURL() {
  std::string url = GetBinder().GetString("repository-url");
  while (url.size() > std::string_view("https://").size() && url.back() == '/') url.pop_back();
  return url;
}

Config Load(const std::string& markerPath) {
  Config c;
  c.RepositoryURL = GetRepositoryURL();
  c.Debug = IsDebug();
  c.Certname = GetCertname();
  c.OpenvoxServer = GetOpenvoxServer();
  c.NoReboot = NoReboot();
  c.SkipOpenvox = ShouldSkipOpenvox();
  c.SecurityExporterURL = GetSecurityExporterURL();
  struct stat st {};
  c.Opensource = ::stat(markerPath.c_str(), &st) == 0;
  return c;
}

namespace {

// mkdir -p with the given mode for every directory it creates.
Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", dir, ENOTDIR);
  }
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = MkdirAll(dir.substr(0, slash), mode)) return e;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", dir, errno);
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return PathError("mkdir", dir, ENOTDIR);
  return {};
}

}  // namespace

Error SetOpensourceMode(bool opensource, const std::string& markerPath) {
  if (dryrun::Active()) return dryrun::Refusal((opensource ? "write " : "remove ") + markerPath);
  if (!opensource) {
    // Load counts any entry as the marker, so a directory (or anything else)
    // standing at its path is removed as well, not left behind.
    std::error_code ec;
    std::filesystem::remove_all(markerPath, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return PathError("remove", markerPath, ec.value());
    }
    return {};
  }
  auto slash = markerPath.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = MkdirAll(markerPath.substr(0, slash), 0755)) return e;
  }
  int fd = ::open(markerPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return PathError("open", markerPath, errno);
  std::string_view content = kOpensourceMarkerContent;
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return PathError("write", markerPath, err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return PathError("close", markerPath, errno);
  return {};
}

}  // namespace fenwarde::config
