// The agent's enrolment as the installer prepares it: the server's CA
// checked against a pinned one and handed to the agent, the certificate
// request's attributes, and an SSL directory that cannot work with the
// server now configured, found before the first run and moved aside on
// request.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "internal/agentinfo/agentinfo.h"
#include "internal/certs/fingerprint.h"
#include "internal/core/file.h"
#include "internal/core/text.h"
#include "internal/httpx/client.h"
#include "internal/logger/logger.h"
#include "internal/puppet/atomicfile.h"
#include "internal/puppet/puppet.h"
#include "internal/puppet/network.h"
#include "internal/puppet/serverurl.h"
#include "internal/puppet/shellword.h"

namespace fenwarde::puppet {
namespace {

// The parameter is the caller's copy, so it is changed in place and returned. The lambda takes
// unsigned char because std::tolower is undefined for the negative values a plain char can hold,
// such as the bytes of UTF-8 text.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// mkdir with the agent's mode for a directory that is missing.
Error makeDir(const std::string& path, mode_t mode) {
  // mkdir's mode is cut down by the process umask (0771 under umask 022 becomes 0751), so chmod
  // sets the exact bits afterwards. Only a directory made here is changed: one that already exists
  // keeps its mode.
  if (::mkdir(path.c_str(), mode) == 0) {
    if (::chmod(path.c_str(), mode) != 0) return PathError("chmod", path, errno);
    return Error();
  }
  if (errno != EEXIST) return PathError("mkdir", path, errno);
  // EEXIST also comes back when the name is taken by something that is not a directory. ENOTDIR is
  // passed by hand because no failed system call supplies an errno here.
  if (!IsDirectory(path)) return PathError("mkdir", path, ENOTDIR);
  return Error();
}

// The name of a certificate in the directory other than the CA's, or "".
std::string anyCertificateName(const std::string& certsDir) {
  std::vector<std::string> names;
  // With the error code overload a directory that cannot be opened yields an empty loop instead of
  // an exception, and so the result "".
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(certsDir, ec)) {
    std::string n = e.path().filename().string();
    // The length test drops a file named just ".pem", which would give an empty name; "web01.pem"
    // gives "web01".
    if (n.size() > 4 && n.ends_with(".pem") && n != "ca.pem") names.push_back(n.substr(0, n.size() - 4));
  }
  // Directory iteration has no defined order, so sorting makes the reported name the same on each
  // run.
  std::sort(names.begin(), names.end());
  return names.empty() ? std::string() : names.front();
}

// A file of another agent's SSL directory, `rel` below `dir` ("certs/x.pem"),
// read as root: only a regular file at the path itself, reached without
// following a symbolic link below `dir` (whoever owns that directory could
// point a link, of the file or of a directory on the way, at any file of the
// host), of a size an SSL file has.
Result<std::string> readCarried(const std::string& dir, const std::string& rel) {
  // The joined path serves the messages only. The file itself is reached one component at a time
  // through descriptors.
  const std::string path = dir + "/" + rel;
  int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) return Fail(PathError("open", dir, errno));
  std::string_view rest = rel;
  // For "certs/x.pem" the loop runs once: part is "certs", rest becomes "x.pem", and fd then
  // refers to the certs directory. A name without a slash skips the loop and is opened directly
  // below `dir`.
  for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    const std::string part(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
    // Opening relative to the descriptor already held means that renaming a parent directory
    // meanwhile cannot lead the walk elsewhere. O_NOFOLLOW makes a symbolic link at this component
    // fail.
    int sub = ::openat(fd, part.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW);
    // close may overwrite errno, so the result of openat is saved before the parent descriptor is
    // released.
    const int err = errno;
    ::close(fd);
    if (sub < 0) return Fail(PathError("open", path, err));
    fd = sub;
  }
  const int dirfd = fd;
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the file type
  // check below then turns it away.
  fd = ::openat(dirfd, std::string(rest).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  const int err = errno;
  ::close(dirfd);
  if (fd < 0) return Fail(PathError("open", path, err));
  struct stat st {};
  // The checks are made on the open descriptor, so they hold for the very file that is read, even
  // if the path is replaced in between. The limit is 1 MiB (1 << 20 bytes).
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) {
    ::close(fd);
    return Fail(Error(path + ": not a regular file of an SSL directory"));
  }
  return ReadAndClose(fd, path);
}

}  // namespace

// Makes one HTTPS request to one CA server and succeeds only on status 200 with a body that parses
// as a CA bundle. No other server is tried here; the Service overload without an address does
// that.
Result<certs::CABundle> FetchCA(const Network& net, const ServerAddress& ca, std::chrono::milliseconds timeout) {
  // The agent's own host and port for its CA.
  std::string host = ca.host;
  // A colon in the host means an IPv6 literal, which a URL needs in brackets: "::1" becomes
  // "[::1]", so that the port can be told from the address.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string url = fmt::format("https://{}:{}/puppet-ca/v1/certificate/ca", host, ca.port);
  httpx::Request req = PuppetServerRequest(net, ca, "GET", url);
  // The body is the certificate itself, so it has to be read. It is capped at 1 MiB, and with no
  // redirects the answer must come from the URL that was asked.
  req.statusOnly = false;
  req.maxRedirects = 0;
  req.maxBodyBytes = 1 << 20;
  req.totalTimeout = timeout;
  req.headers = {{"Accept", "text/plain"}};
  auto resp = httpx::Do(req);
  // Each failure below starts with this text, and FetchServerCA() cuts it off by its length when
  // it lists several servers. Change both literals together.
  const std::string prefix = "could not fetch the Puppet server's CA: ";
  if (!resp) {
    return Fail(Error(prefix + resp.error().Message() + RouteNote(net, ca), resp.error()));
  }
  if (resp->StatusCode != 200) {
    return Fail(Error(prefix + fmt::format("{} answered with status {}", url, resp->StatusCode)));
  }
  auto bundle = certs::ParseCABundle(resp->Body);
  if (!bundle) {
    return Fail(Error(prefix + url + " did not answer with a CA certificate: " + bundle.error().Message(),
                      bundle.error()));
  }
  return *bundle;
}

Result<certs::CABundle> Service::FetchServerCA(const ServerAddress& ca) const {
  return FetchCA(network, ca, seams.probeTimeout);
}

// Asks the CA servers in their configured order and returns the first bundle obtained, so later
// servers are not contacted after a success.
Result<certs::CABundle> Service::FetchServerCA() const {
  std::string causes;
  Error first;
  for (const auto& ca : network.CAServers()) {
    auto bundle = FetchServerCA(ca);
    if (bundle) return bundle;
    if (!first) first = bundle.error();
    constexpr std::string_view prefix = "could not fetch the Puppet server's CA: ";
    // Leaves the cause alone, so that the joined message names the common prefix once:
    // "host1:port: cause; host2:port: cause".
    std::string cause = bundle.error().Message().substr(prefix.size());
    causes += (causes.empty() ? "" : "; ") + HostPortText(ca) + ": " + cause;
  }
  // With a single server the original error goes back unchanged, with its own prefix and wrapped
  // cause.
  if (network.CAServers().size() == 1) return Fail(first);
  return Fail(Error("could not fetch the Puppet server's CA from any of the servers of --server-list: " + causes));
}

// Hands the same error back so that a caller can return it directly after it was shown and
// reported. The result of the notification is dropped on purpose: a failed report must not replace
// the reason for the refusal.
Error Service::RefuseServerCA(Error err) const {
  echo("", err.Message());
  if (!opensource && apiClient) (void)apiClient->NotifyInstallScriptFailure(api::InstallScriptInput{certName, ""});
  return err;
}

// A missing, an unreadable and an unparsable ca.pem all give nullopt. InstallCA then writes the
// file, and InspectSSLDir skips the comparison of CAs.
std::optional<certs::CABundle> Service::localCA() const {
  auto pem = ReadFile(seams.paths.sslDir + "/certs/ca.pem");
  if (!pem) return std::nullopt;
  auto bundle = certs::ParseCABundle(*pem);
  if (!bundle) return std::nullopt;
  return *bundle;
}

SSLDirState Service::InspectSSLDir(const std::optional<certs::CABundle>& serverCA, bool pinned) const {
  // Judges by the first configured server, so the list must not be empty: front() of an empty
  // vector is undefined.
  return InspectSSLDir(network.servers.front(), serverCA, pinned);
}

// Only reads: it gathers facts and appends a sentence to problems for each conflict, independently
// of the others, so several can be reported at once. Without a serverCA the CA comparison is left
// out.
SSLDirState Service::InspectSSLDir(const ServerAddress& server, const std::optional<certs::CABundle>& serverCA,
                                   bool pinned) const {
  SSLDirState st;
  st.server = server.host;
  st.caServer = network.CAFor(server).host;
  const std::string& ssl = seams.paths.sslDir;
  if (!IsDirectory(ssl)) return st;
  st.exists = true;
  std::string certPath = ssl + "/certs/" + certName + ".pem";
  std::string keyPath = ssl + "/private_keys/" + certName + ".pem";
  st.hasCertificate = IsRegularFile(certPath);
  // When this host's own certificate is absent, the first other name found is reported, which
  // shows a directory enrolled under a different certname.
  st.certname = st.hasCertificate ? certName : anyCertificateName(ssl + "/certs");
  // The CA servers the old configuration could have enrolled with: its
  // ca_server, else each of its servers.
  std::vector<std::string> oldCAs;
  if (auto conf = ReadFile(seams.paths.puppetConf)) {
    st.configuredServer = agentinfo::AgentServer(agentinfo::ParsePuppetConf(*conf)).host;
    Network old = ConfiguredNetwork(*conf);
    st.configuredCAServer = old.caServer.host;
    // Lowercased because host names compare without regard to case; the new names get the same
    // treatment below.
    for (const auto& s : old.CAServers()) oldCAs.push_back(lower(s.host));
  }
  st.ca = localCA();

  if (st.hasCertificate) {
    bool opened = false;
    auto key = ReadFile(keyPath, &opened);
    auto cert = ReadFile(certPath);
    // Only a key that could not be opened and is not a regular file on disk counts as missing. One
    // that exists but cannot be read falls to the next branch, which gives the read error.
    if (!key && !opened && !IsRegularFile(keyPath)) {
      st.problems.push_back(fmt::format("the certificate of {} has no private key", certName));
    } else if (!key || !cert) {
      st.problems.push_back(
          fmt::format("the certificate or private key of {} cannot be read: {}", certName,
                      (!key ? key.error() : cert.error()).Message()));
    } else {
      // Two levels of result: a false `match` means the comparison itself failed, a false `*match`
      // means it ran and the pair differs.
      auto match = certs::KeyMatchesCertificate(*cert, *key);
      if (!match) {
        st.problems.push_back(
            fmt::format("the certificate or private key of {} cannot be read: {}", certName, match.error().Message()));
      } else if (!*match) {
        st.problems.push_back(fmt::format("the certificate of {} does not match its private key", certName));
      }
    }
  }

  // Also false when either CA is unknown. The test on the issuing server treats that as no proof
  // of a shared CA, while the last test asks for both CAs explicitly before it calls them
  // different.
  bool sameCA = st.ca && serverCA && st.ca->SameCertificates(*serverCA);
  // A certificate works with another server of the same CA (a compiler, an
  // alias): the old and the new configuration share a CA server.
  bool sharesCAServer = false;
  // One common host is enough: with old CAs {"ca1"} and new servers {"CA1", "ca2"} the lowercased
  // names meet at ca1 and the certificate is not questioned.
  for (const auto& s : network.CAServers()) {
    sharesCAServer = sharesCAServer || std::find(oldCAs.begin(), oldCAs.end(), lower(s.host)) != oldCAs.end();
  }
  // Needs all four: a certificate to lose, an old configuration that names a server, no CA host in
  // common, and no matching CA certificate that would show it to be the same CA under another
  // name.
  if (st.hasCertificate && !oldCAs.empty() && !sharesCAServer && !sameCA) {
    std::string old = st.configuredCAServer.empty() ? st.configuredServer : st.configuredCAServer;
    st.problems.push_back(fmt::format("the certificate of {} was issued for the Puppet server {} (puppet.conf names "
                                      "it), not {}",
                                      certName, old, st.caServer));
  }
  if (st.ca && serverCA && !sameCA) {
    if (pinned) {
      st.problems.push_back(
          fmt::format("its CA (SHA-256 {}) is not the pinned one ({})", st.ca->Fingerprint(), serverCA->Fingerprint()));
    } else {
      st.problems.push_back(fmt::format("its CA (SHA-256 {}) is not the CA of {} (SHA-256 {})", st.ca->Fingerprint(),
                                        st.caServer, serverCA->Fingerprint()));
    }
  }
  return st;
}

// Turns the state of InspectSSLDir into one message. The text promises that nothing was installed
// and the directory is unchanged, so it has to be raised before the first change.
Error Service::SSLDirError(const SSLDirState& state) const {
  const std::string& server = state.server;
  std::string found;
  for (const auto& p : state.problems) {
    if (!found.empty()) found += "; ";
    found += p;
  }
  std::string text = fmt::format(
      "the agent's SSL directory {} cannot work with the Puppet server {}: {}. Nothing was installed and the "
      "directory is unchanged. To enrol this host afresh with {}, run fenwarde-install again with --reenrol (the "
      "directory is moved aside, not deleted)",
      seams.paths.sslDir, server, found, server);
  // A CA server named in the old configuration decides the hint: if it equals the new one, no hint
  // follows at all. The plain server is considered only when no CA server was named.
  if (!state.configuredCAServer.empty()) {
    if (lower(state.configuredCAServer) != lower(state.caServer)) {
      text += fmt::format("; to keep it with the CA server {}, give --ca-server {}", state.configuredCAServer,
                          state.configuredCAServer);
    }
  } else if (!state.configuredServer.empty() && lower(state.configuredServer) != lower(server)) {
    text += fmt::format("; to keep it with {}, give --puppet-server {}", state.configuredServer, state.configuredServer);
  }
  return Error(text);
}

// Only picks a free name and creates nothing. The result lies beside the original, as
// "ssl.replaced-STAMP" for the path "ssl" and the reason "replaced", so a rename to it stays
// within the same parent directory.
std::string Service::stampedSibling(const std::string& path, std::string_view why) const {
  std::time_t t = std::chrono::system_clock::to_time_t(currentTime());
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &local);
  const std::string base = path + "." + std::string(why) + "-" + stamp;
  std::string target = base;
  struct stat taken {};
  // lstat sees a dangling symbolic link as a taken name too. A second use within the same second
  // gets the suffix "-2", the next one "-3".
  for (int i = 2; ::lstat(target.c_str(), &taken) == 0; ++i) target = base + "-" + std::to_string(i);
  return target;
}

// Returns the path of the copy, or the empty string when there is no puppet.conf and so nothing to
// keep. The original stays in place.
Result<std::string> Service::KeepPreviousConfiguration(std::string_view why) const {
  const std::string& conf = seams.paths.puppetConf;
  struct stat st {};
  if (::lstat(conf.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return Fail(PathError("stat", conf, errno));
  }
  const std::string target = stampedSibling(conf, why);
  // In a planned run the step is recorded and the target returned as if it had been done, so the
  // caller goes on the same way.
  if (seams.plan) {
    seams.plan->Copy(conf, target, 0600);
    return target;
  }
  // Read as the SSL files are: not through a link, a regular file only.
  const auto slash = conf.find_last_of('/');
  // Splits "/a/b/puppet.conf" into "/a/b" and "puppet.conf". readCarried then refuses a link at
  // the file itself, though not one in the directory part.
  auto content = readCarried(conf.substr(0, slash), conf.substr(slash + 1));
  Error e = content ? WriteFileAtomic(target, *content, 0600) : content.error();
  if (e) return Fail(Error("could not keep a copy of " + conf + ": " + e.Message(), e));
  logger::Info("the previous agent's puppet.conf kept", {{"path", target}});
  return target;
}

// Returns the new path, or the empty string when there was nothing to move. A rename keeps the
// contents and their modes as they are, so the old enrolment can be put back by renaming it again.
Result<std::string> Service::MoveSSLDirAside(std::string_view why) const {
  const std::string& ssl = seams.paths.sslDir;
  struct stat st {};
  if (::lstat(ssl.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return Fail(PathError("stat", ssl, errno));
  }
  const std::string target = stampedSibling(ssl, why);
  if (seams.plan) {
    seams.plan->Move(ssl, target, why == "replaced" ? "mode 0700, kept: the agent enrols afresh" : "mode 0700, kept");
    return target;
  }
  if (::rename(ssl.c_str(), target.c_str()) != 0) {
    // Saved first, since building the message allocates memory and may change errno.
    int err = errno;
    return Fail(Error("could not move " + ssl + " aside: " + PathError("rename", target, err).Message()));
  }
  // It holds the old private key: root's alone from now on.
  if (S_ISDIR(st.st_mode) && ::chmod(target.c_str(), 0700) != 0) {
    return Fail(Error("moved " + ssl + " to " + target + " but could not protect it: " +
                      PathError("chmod", target, errno).Message()));
  }
  return target;
}

Error Service::InstallCA(const certs::CABundle& ca) const {
  const std::string& ssl = seams.paths.sslDir;
  std::string path = ssl + "/certs/ca.pem";
  // Compares certificates, not bytes: a file that already holds the same ones is not written
  // again. A ca.pem that does not parse counts as absent and is replaced.
  if (auto have = localCA(); have && have->SameCertificates(ca)) return Error();
  Error err;
  if (seams.plan) {
    // The directories the agent's own would be, made when missing.
    if (!IsDirectory(ssl)) seams.plan->Directory(ssl, 0771);
    if (!IsDirectory(ssl + "/certs")) seams.plan->Directory(ssl + "/certs", 0755);
  } else {
    // The parent comes first because mkdir makes a single level; certs is not attempted if that
    // fails.
    err = makeDir(ssl, 0771);
    if (!err) err = makeDir(ssl + "/certs", 0755);
  }
  if (!err) err = writeFile(path, ca.PEM(), 0644);
  if (err) return Error("could not write " + path + ": " + err.Message(), err);
  logger::Debug("the pinned CA is the agent's CA", {{"path", path}, {"ca_sha256", ca.Fingerprint()}});
  return Error();
}

Error Service::WriteCsrAttributes(const CsrAttributes& attributes) const {
  const std::string& path = seams.paths.csrAttributes;
  // Root's and its group's only: a challenge password may be in it.
  if (Error err = writeFile(path, CsrAttributesYAML(attributes), 0640, /*secret=*/true)) {
    return Error("could not write " + path + ": " + err.Message(), err);
  }
  // The names only: a value may be a secret.
  std::string names;
  for (const auto* list : {&attributes.extensionRequests, &attributes.customAttributes}) {
    for (const auto& a : *list) names += (names.empty() ? "" : ",") + a.name;
  }
  logger::Debug("certificate request attributes written", {{"path", path}, {"names", names}});
  return Error();
}

// Does nothing until the host has its certificate: before that the agent still needs the password
// for its request. It can be called repeatedly, since a file that is gone or holds no password is
// a success.
Error Service::ScrubChallengePassword() const {
  if (!HasCertificate()) return Error();
  const std::string& path = seams.paths.csrAttributes;
  bool opened = false;
  auto text = ReadFile(path, &opened);
  // Tells a missing file, which is fine, from one that exists but cannot be read, which is
  // returned as an error on the next line.
  if (!opened && !PathExists(path)) return Error();
  if (!text) return text.error();
  auto rest = WithoutChallengePassword(*text);
  // Wiped before the result is looked at, so the password does not stay in this buffer on the
  // error path either.
  text::Wipe(*text);
  if (!rest) {
    return Error("could not take the challenge password out of " + path + ": " + rest.error().Message(), rest.error());
  }
  // The result has three forms after an error is ruled out: no value means the file is left
  // untouched, an empty text removes it, and any other text replaces it.
  if (!*rest) return Error();
  if ((*rest)->empty()) {
    if (seams.plan) {
      seams.plan->Note("remove " + path);
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return PathError("remove", path, errno);
    }
  } else if (Error err = writeFile(path, **rest, 0640, /*secret=*/true)) {
    return Error("could not write " + path + ": " + err.Message(), err);
  }
  logger::Info("the challenge password taken out of the certificate request attributes: the agent holds its "
               "certificate",
               {{"path", path}, {"file", (*rest)->empty() ? "removed" : "written again"}});
  return Error();
}

Error Service::StopPreviousAgent(const std::string& program) const {
  // The program path goes into a command line, so ShellWord makes it a single word. enable=false
  // matters as much as the stop: otherwise the service could start again at the next boot.
  if (Error e = RunLogged(ShellWord(program) + " resource service puppet ensure=stopped enable=false")) {
    return Error("could not stop the service of the agent " + program + ": " + e.Message(), e);
  }
  logger::Info("the previous agent's service stopped and disabled", {{"program", program}});
  return Error();
}

// A rehearsal of CarrySSLDir: it reads each file through the same readCarried and throws the
// content away, so a file that would be refused shows up before anything is changed. The first
// failure is returned.
Error CarryRefusal(const std::string& from, const std::string& certname) {
  for (const auto& f : agentinfo::SSLFiles(certname)) {
    const std::string src = from + "/" + f.path;
    struct stat st {};
    // Only a file that does not exist is skipped. Another lstat error falls through to
    // readCarried, which reports it.
    if (::lstat(src.c_str(), &st) != 0 && errno == ENOENT) continue;  // not there: nothing to carry
    auto content = readCarried(from, f.path);
    if (!content) return content.error();
    text::Wipe(*content);  // the private key among them
  }
  return Error();
}

// Copies from `from` without altering it and returns one line per file for display. It stops at
// the first failure, and the files written up to then stay.
Result<std::vector<std::string>> Service::CarrySSLDir(const std::string& from) const {
  const std::string& ssl = seams.paths.sslDir;
  std::vector<std::string> carried;
  for (const auto& d : agentinfo::SSLDirectories()) {
    // An empty path stands for the SSL directory itself. Since makeDir creates one level, the
    // table has to list a parent before its children.
    std::string path = d.path.empty() ? ssl : ssl + "/" + d.path;
    if (seams.plan) {
      if (!IsDirectory(path)) seams.plan->Directory(path, d.mode);
      continue;
    }
    if (Error e = makeDir(path, d.mode)) return Fail(Error("could not carry the SSL directory: " + e.Message(), e));
  }
  for (const auto& f : agentinfo::SSLFiles(certName)) {
    std::string src = from + "/" + f.path, dst = ssl + "/" + f.path;
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) continue;  // not there: nothing to carry
    if (seams.plan) {
      seams.plan->Copy(src, dst, f.mode);
    } else {
      auto content = readCarried(from, f.path);
      Error e = content ? WriteFileAtomic(dst, *content, f.mode) : content.error();
      if (e) return Fail(Error("could not carry " + src + " to " + dst + ": " + e.Message(), e));
    }
    // Planned copies are listed as well as real ones. The mode prints as four octal digits, so
    // 0640 appears as "0640".
    carried.push_back(fmt::format("{} -> {} (mode {:04o})", src, dst, f.mode));
  }
  logger::Info("the previous agent's SSL directory carried", {{"from", from}, {"to", ssl},
                                                              {"files", static_cast<long long>(carried.size())}});
  return carried;
}

// Tests only that a regular file is there. It neither parses the certificate nor checks it against
// the key, which InspectSSLDir does.
bool Service::HasCertificate() const { return IsRegularFile(seams.paths.sslDir + "/certs/" + certName + ".pem"); }

// No value covers both a missing file and one that is not a readable certificate, so a caller
// cannot tell the two apart.
std::optional<std::string> Service::CertificateFingerprint() const {
  auto pem = ReadFile(seams.paths.sslDir + "/certs/" + certName + ".pem");
  if (!pem) return std::nullopt;
  auto fp = certs::CertificateFingerprint(*pem);
  if (!fp) return std::nullopt;
  return *fp;
}

std::optional<std::string> Service::CAFingerprint() const {
  auto ca = localCA();
  if (!ca) return std::nullopt;
  return ca->Fingerprint();
}

}  // namespace fenwarde::puppet
