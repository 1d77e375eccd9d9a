#include "internal/puppet/serverurl.h"

namespace fenwarde::puppet {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Checks digits only, not range. An empty port passes, so "host:" parses, and portNumber later
// turns it into 0.
bool validPort(std::string_view port) {  // after the colon; may be empty
  for (char c : port) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool validHostChars(std::string_view host) {
  for (char c : host) {
    // Where char is signed, bytes from 0x80 up are negative and would pass as control characters
    // without this cast.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
    switch (c) {
      case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}': case '/':
      case '?': case '#': case '@':
        return false;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

ServerURL ParseServerURL(std::string_view s) {
  ServerURL out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return out;  // not a URL
  }
  std::string_view rest = s;
  // A scheme: a letter, then letters, digits, "+", "-", ".", then ":".
  std::string_view scheme;
  if (!s.empty() && isAlpha(s[0])) {
    std::size_t i = 1;
    while (i < s.size() && (isAlpha(s[i]) || isDigit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    if (i < s.size() && s[i] == ':') {
      scheme = s.substr(0, i);
      rest = s.substr(i + 1);
    }
  } else if (!s.empty() && s[0] == ':') {
    return out;  // missing scheme
  }
  if (!rest.starts_with("//")) {
    // No authority. Without a scheme, a colon in the first path segment
    // makes the setting unreadable as a URL ("10.0.0.1:8140").
    if (scheme.empty()) {
      std::string_view first = rest.substr(0, rest.find('/'));
      if (first.find(':') != std::string_view::npos) return out;
    }
    out.parsed = true;
    return out;
  }
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return out;  // missing ']'
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && (after[0] != ':' || !validPort(after.substr(1)))) return out;
    host = authority.substr(1, close - 1);
    if (!after.empty()) out.port = std::string(after.substr(1));
  } else {
    host = authority;
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      if (!validPort(authority.substr(colon + 1))) return out;  // invalid port
      host = authority.substr(0, colon);
      // Set before the host is checked, so a failed result can still carry a port; callers must
      // test parsed first.
      out.port = std::string(authority.substr(colon + 1));
    }
    if (!validHostChars(host)) return out;
  }
  out.parsed = true;
  out.scheme = std::string(scheme);
  out.hasAuthority = true;
  out.hostname = std::string(host);
  return out;
}

namespace {

// 1 to 65535 in decimal; 0 for anything else.
int portNumber(std::string_view digits) {
  // Five digits at most keeps n at 99999 or below, so the sum can't overflow. Leading zeros count:
  // "08140" gives 8140, "008140" gives 0.
  if (digits.empty() || digits.size() > 5) return 0;
  int n = 0;
  for (char c : digits) {
    if (!isDigit(c)) return 0;
    n = n * 10 + (c - '0');
  }
  return n <= 65535 ? n : 0;
}

}  // namespace

ServerAddress ParseServerAddress(std::string_view setting) {
  ServerURL u = ParseServerURL(setting);
  if (u.parsed && !u.hostname.empty()) return {u.hostname, portNumber(u.port)};
  // "puppet:8140" lands here although it parsed: "puppet" was taken as a scheme, leaving no host.
  // The retry yields puppet and 8140.
  if (!u.hasAuthority) {
    // "host:port" or "[v6]:port": what a URL parser refuses without a
    // scheme, but what an administrator means by it.
    std::string withScheme = "https://" + std::string(setting);
    ServerURL v = ParseServerURL(withScheme);
    if (v.parsed && !v.hostname.empty() && withScheme.find_first_of("/?#@", 8) == std::string::npos) {
      int port = portNumber(v.port);
      if (port != 0) return {v.hostname, port};
    }
  }
  return {std::string(setting), 0};
}

std::string ServerHost(std::string_view setting) { return ParseServerAddress(setting).host; }

int ServerPort(std::string_view setting) {
  int port = ParseServerAddress(setting).port;
  return port != 0 ? port : 443;
}

std::string ProbeBase(std::string_view setting) {
  ServerURL u = ParseServerURL(setting);
  // "puppet:8140" gets the prefix, because scheme is filled in only alongside an authority.
  if (u.parsed && !u.scheme.empty() && u.hasAuthority) return std::string(setting);
  return "https://" + std::string(setting);
}

}  // namespace fenwarde::puppet
