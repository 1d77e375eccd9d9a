/*
 * Picks the proxy for a host from the environment and decides when the host is exempt.
 * EnvironmentProxy first runs the exemption list through NoProxyExempts and only then looks for a
 * proxy variable. The list is matched in one of two ways, fixed once by whether the host parses as
 * an IP address: by network bits, or by domain suffix. Nothing is cached, so each call sees the
 * current environment.
 */
#include "internal/httpx/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "internal/core/env.h"

namespace fenwarde::httpx {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// ASCII-sized comparison byte by byte; the casts matter because std::tolower is undefined for
// negative char values.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The first of the names that is set and not empty.
std::string firstSet(std::initializer_list<std::string_view> names, std::string* which = nullptr) {
  // Order is precedence, and an empty variable counts as unset, so the search moves on to the next
  // name.
  for (auto name : names) {
    std::string v = env::Get(name);
    if (!v.empty()) {
      if (which) *which = std::string(name);
      return v;
    }
  }
  return "";
}

// Whether `address` lies in `network` (an address, with "/BITS" or without:
// then the whole address), both of family `af`.
bool inNetwork(int af, std::string_view address, std::string_view network) {
  std::string net(network);
  unsigned bits = 0;
  if (auto slash = net.find('/'); slash != std::string::npos) {
    bits = static_cast<unsigned>(std::atoi(net.c_str() + slash + 1));
    net.resize(slash);
  }
  const unsigned width = af == AF_INET ? 32 : 128;
  // 0 means that no prefix length was given, so all bits are compared.
  if (bits == 0) bits = width;
  if (bits > width) return false;
  std::array<unsigned char, 16> a{}, n{};
  // inet_pton accepts one family only, so an IPv4 entry doesn't match an IPv6 host, and a host
  // name in the list doesn't match an address.
  if (::inet_pton(af, std::string(address).c_str(), a.data()) != 1) return false;
  if (::inet_pton(af, net.c_str(), n.data()) != 1) return false;
  unsigned whole = bits / 8, rest = bits % 8;
  if (std::memcmp(a.data(), n.data(), whole) != 0) return false;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[whole] & mask) == (n[whole] & mask);
}

}  // namespace

bool NoProxyExempts(std::string_view list, std::string_view host) {
  if (list.empty() || host.empty()) return false;
  if (list == "*") return true;
  std::array<unsigned char, 16> buf{};
  int af = 0;
  if (::inet_pton(AF_INET, std::string(host).c_str(), buf.data()) == 1) {
    af = AF_INET;
  } else if (::inet_pton(AF_INET6, std::string(host).c_str(), buf.data()) == 1) {
    af = AF_INET6;
  } else if (host.back() == '.') {
    host.remove_suffix(1);
  }
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (blank(list[i]) || list[i] == ',')) ++i;
    std::size_t start = i;
    while (i < list.size() && !blank(list[i]) && list[i] != ',') ++i;
    std::string_view token = list.substr(start, i - start);
    // Separators at the end of the list leave an empty last token.
    if (token.empty()) continue;
    if (af != 0) {
      if (inNetwork(af, host, token)) return true;
      continue;
    }
    if (token.back() == '.') token.remove_suffix(1);
    if (!token.empty() && token.front() == '.') token.remove_prefix(1);
    if (token.size() == host.size()) {
      if (equalFold(token, host)) return true;
    } else if (token.size() < host.size()) {
      std::size_t cut = host.size() - token.size();
      if (host[cut - 1] == '.' && equalFold(token, host.substr(cut))) return true;
    }
  }
  return false;
}

std::string EnvironmentProxy(std::string_view host) {
  if (NoProxyExempts(firstSet({"no_proxy", "NO_PROXY"}), host)) return "";
  return firstSet({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
}

std::string EnvironmentProxyVariable() {
  // The names must stay in the same order as in EnvironmentProxy, or this reports a variable other
  // than the one used.
  std::string which;
  (void)firstSet({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}, &which);
  return which;
}

}  // namespace fenwarde::httpx
