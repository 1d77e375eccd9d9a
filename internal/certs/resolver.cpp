#include "internal/certs/resolver.h"

#include <ares.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "internal/core/env.h"
#include "internal/logger/logger.h"

namespace fenwarde::certs {
namespace {

struct answer {
  bool done = false;
  int status = ARES_ENOTFOUND;
  std::optional<std::string> canonical;
};

void onAddrinfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* a = static_cast<answer*>(arg);
  a->done = true;
  a->status = status;
  if (status == ARES_SUCCESS && res != nullptr && res->nodes != nullptr) {
    const char* name = res->name;
    for (ares_addrinfo_cname* c = res->cnames; c != nullptr; c = c->next) {
      if (c->name != nullptr) name = c->name;
    }
    if (name != nullptr) a->canonical = std::string(name);
  }
  if (res != nullptr) ares_freeaddrinfo(res);
}

// Runs the channel until its queries are answered.
void wait(ares_channel ch) {
  for (;;) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev != 0) fds[n++] = pollfd{socks[i], ev, 0};
    }
    if (n == 0) return;
    timeval tv{};
    timeval* next = ares_timeout(ch, nullptr, &tv);
    int ms = next == nullptr ? 1000 : static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
    int ready = ::poll(fds, n, ms);
    if (ready <= 0) {
      // Time-outs (and a poll interrupted by a signal) are c-ares' to judge.
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      bool r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      bool w = (fds[i].revents & POLLOUT) != 0;
      if (r || w) ares_process_fd(ch, r ? fds[i].fd : ARES_SOCKET_BAD, w ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
}

// The names to try, in order, as the C library's resolver tries them.
std::vector<std::string> candidates(const std::string& host, const std::vector<std::string>& domains, int ndots) {
  std::vector<std::string> out;
  if (host.ends_with('.')) {
    out.push_back(host.substr(0, host.size() - 1));
    return out;
  }
  auto dots = static_cast<int>(std::count(host.begin(), host.end(), '.'));
  if (dots >= ndots) out.push_back(host);
  for (const std::string& d : domains) {
    if (!d.empty()) out.push_back(host + "." + d);
  }
  if (dots < ndots) out.push_back(host);
  return out;
}

}  // namespace

std::optional<std::string> ResolveCanonicalName(const std::string& host, const ResolverConfig& config) {
  if (host.empty()) return std::nullopt;
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });

  // The search list is applied here, one plain query a name, so that the
  // name the DNS answered for is known: a first channel reads the host's
  // configuration (resolv.conf, LOCALDOMAIN, RES_OPTIONS, or the test's),
  // the channel of the queries has no search list.
  std::vector<std::string> domains;
  int ndots = 1;
  {
    ares_options opts{};
    int mask = 0;
    std::vector<char*> ptrs;
    if (config.searchDomains) {
      for (const std::string& d : *config.searchDomains) ptrs.push_back(const_cast<char*>(d.c_str()));
      opts.domains = ptrs.data();
      opts.ndomains = static_cast<int>(ptrs.size());
      mask |= ARES_OPT_DOMAINS;
    }
    ares_channel probe = nullptr;
    if (ares_init_options(&probe, &opts, mask) != ARES_SUCCESS) return std::nullopt;
    ares_options saved{};
    int savedMask = 0;
    if (ares_save_options(probe, &saved, &savedMask) == ARES_SUCCESS) {
      for (int i = 0; i < saved.ndomains; ++i) domains.emplace_back(saved.domains[i]);
      if ((savedMask & ARES_OPT_NDOTS) != 0) ndots = saved.ndots;
      ares_destroy_options(&saved);
    }
    ares_destroy(probe);
  }

  // One channel a source: "f" reads only the host file, "b" asks only the
  // name servers, so that the host file is read for the name as it is,
  // before any search domain is tried in the DNS.
  auto channel = [&](const char* lookups) -> ares_channel {
    ares_options opts{};
    int mask = ARES_OPT_FLAGS | ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS;
    opts.flags = ARES_FLAG_NOSEARCH;
    opts.domains = nullptr;
    opts.ndomains = 0;
    opts.lookups = const_cast<char*>(lookups);
    if (config.timeoutMs > 0) {
      opts.timeout = config.timeoutMs;
      opts.tries = 1;
      mask |= ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    }
    ares_channel ch = nullptr;
    if (ares_init_options(&ch, &opts, mask) != ARES_SUCCESS) return nullptr;
    if (!config.servers.empty()) {
      std::string csv;
      for (const std::string& s : config.servers) csv += (csv.empty() ? "" : ",") + s;
      ares_set_servers_ports_csv(ch, csv.c_str());
    }
    return ch;
  };
  auto lookup = [&](ares_channel ch, const std::string& name) -> std::optional<std::string> {
    answer a;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = ARES_AI_CANONNAME | (config.hostsFile.empty() ? 0 : ARES_AI_ENVHOSTS);
    ares_getaddrinfo(ch, name.c_str(), nullptr, &hints, onAddrinfo, &a);
    wait(ch);
    if (a.status == ARES_SUCCESS && a.canonical) return a.canonical;
    return std::nullopt;
  };

  std::optional<std::string> result;
  if (ares_channel files = channel("f")) {
    std::optional<env::Scoped> hostsFile;
    if (!config.hostsFile.empty()) hostsFile.emplace("CARES_HOSTS", config.hostsFile);
    result = lookup(files, host.ends_with('.') ? host.substr(0, host.size() - 1) : host);
    ares_destroy(files);
  }
  if (result) return result;

  ares_channel dns = channel("b");
  if (dns == nullptr) return std::nullopt;
  for (const std::string& name : candidates(host, domains, ndots)) {
    auto found = lookup(dns, name);
    if (!found) continue;
    std::string shown = found->ends_with('.') ? found->substr(0, found->size() - 1) : *found;
    if (!IsHostName(shown)) {
      // It would become the certname: in puppet.conf, URLs and a header.
      logger::Warn("ignoring a name from the DNS that is not a host name",
                   {{"host", host}, {"name", *found}});
      break;
    }
    result = found;
    break;
  }
  ares_destroy(dns);
  return result;
}

bool IsHostName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace fenwarde::certs
