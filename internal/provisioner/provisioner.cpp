#include "internal/provisioner/provisioner.h"

#include <fmt/format.h>

#include "internal/core/env.h"
#include "internal/core/text.h"
#include "internal/puppet/shellword.h"
#include "internal/system/system.h"

namespace fenwarde::provisioner {
namespace {

using puppet::ShellWord;

// Download to `localFile` from the repository path, then install it with
// `installFormat` (one "{}" for the file).
Error downloadAndInstall(const Provisioner& p, const std::string& localFile, const std::string& path,
                         std::string_view installFormat) {
  if (Error e = p.service->DownloadAgent(localFile, p.seams.repositoryBaseURL + path)) return e;
  return p.service->RunLogged(fmt::format(fmt::runtime(installFormat), ShellWord(localFile)));
}

}  // namespace

std::string UbuntuReleasePart(std::string_view codename) {
  if (codename == "jammy") return "ubuntu22.04";
  if (codename == "noble") return "ubuntu24.04";
  if (codename == "resolute") return "ubuntu26.04";
  return "";
}

Result<std::string> MajorRelease() {
  std::string major = system::GetMajorRelease();
  for (char c : major) {
    if (c < '0' || c > '9') {
      return Fail(Error("invalid VERSION_ID " + text::Quote(env::Get("VERSION_ID")) +
                        ": the major release must be a number"));
    }
  }
  return major;
}

Error Provisioner::ProvisionPuppet() const {
  std::string id = env::Get("ID");
  Error err;
  if (id == "debian" || id == "ubuntu") {
    err = provisionForDebian();
  } else if (id == "ol" || id == "rhel" || id == "rocky" || id == "centos") {
    err = provisionForRedHat();
  } else if (id == "sles") {
    err = provisionForSuse();
  } else if (id == "turrisos") {
    err = provisionForTurris();
  } else {
    return Error("unknown distribution");
  }
  if (err) return Error("failed to install puppet: " + err.Message(), err);
  return Error();
}

Error Provisioner::provisionForDebian() const {
  if (Error e = system::requireEnv("UBUNTU_CODENAME")) return e;
  if (Error e = service->RunLogged("apt update")) return e;
  if (Error e = service->RunLogged("apt install -y iptables")) return e;
  // The code name only selects a row of the table; it never reaches a
  // command line itself.
  std::string version = fmt::format("{}-1+{}", agentVersion, UbuntuReleasePart(env::Get("UBUNTU_CODENAME")));
  std::string name = fmt::format("openvox-agent_{}_{}.deb", version, kDebArch);
  return downloadAndInstall(*this, seams.downloadDir + "/" + name,
                            fmt::format("/openvox/apt/pool/{}/o/openvox-agent/{}", kCollection, name),
                            "apt install -y {}");
}

Error Provisioner::provisionForRedHat() const {
  auto major = MajorRelease();
  if (!major) return major.error();
  if (Error e = service->RunLogged("yum install -y iptables")) return e;
  std::string version = fmt::format("{}-1.el{}", agentVersion, *major);
  std::string name = fmt::format("openvox-agent-{}.{}", version, kRpmArch);
  return downloadAndInstall(*this, seams.downloadDir + "/" + name + ".rpm",
                            fmt::format("/openvox/yum/{}/el/{}/{}/{}.rpm", kCollection, *major, kRpmArch, name),
                            "yum install {} -y");
}

Error Provisioner::provisionForSuse() const {
  auto major = MajorRelease();
  if (!major) return major.error();
  if (Error e = service->RunLogged("zypper install -y iptables")) return e;
  std::string version = fmt::format("{}-1.sles{}", agentVersion, *major);
  std::string name = fmt::format("openvox-agent-{}.{}", version, kRpmArch);
  return downloadAndInstall(*this, seams.downloadDir + "/" + name + ".rpm",
                            fmt::format("/openvox/sles/{}/{}/{}/{}.rpm", kCollection, *major, kRpmArch, name),
                            "rpm -ivh {}");
}

Error Provisioner::provisionForTurris() const {
  if (Error e = service->RunLogged("opkg update")) return e;
  if (Error e = service->RunLogged("opkg install ruby ruby-stdlib ruby-dev ruby-gems")) return e;
  return service->RunLogged(fmt::format("gem install -v {} --no-document openvox", agentVersion));
}

}  // namespace fenwarde::provisioner
