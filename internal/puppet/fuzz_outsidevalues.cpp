// Fuzz target: values from outside the program. Whatever the value,
// ShellWord must give one word that the runner's splitter reads back as the
// value itself, and reading it as the agent server setting must not crash;
// a host name found in it is part of it. Read as a network option (a proxy,
// a server list, a CA server) or as puppet.conf, nothing crashes; a proxy
// with credentials is refused without showing them, and what is accepted
// is a host name and a port that puppet.conf can hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "internal/puppet/network.h"
#include "internal/puppet/serverurl.h"
#include "internal/puppet/shellword.h"
#include "internal/shell/words.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  std::string value(reinterpret_cast<const char*>(data), size);

  static const fenwarde::shell::VarLookup lookup = [](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return std::string("/root");
    return std::string("EXPANDED");  // any expansion that slips through shows
  };
  std::string expected;
  for (char c : value) {
    if (c != '\0') expected.push_back(c);
  }
  auto words = fenwarde::shell::SplitWords("echo " + fenwarde::puppet::ShellWord(value), lookup);
  if (!words.has_value() || words->size() != 2 || (*words)[0] != "echo" || (*words)[1] != expected) std::abort();

  fenwarde::puppet::ServerURL u = fenwarde::puppet::ParseServerURL(value);
  if (!u.hostname.empty() && value.find(u.hostname) == std::string::npos) std::abort();
  std::string host = fenwarde::puppet::ServerHost(value);
  std::string base = fenwarde::puppet::ProbeBase(value);
  if (base != value && base != "https://" + value) std::abort();
  (void)host;

  auto accepted = [](const fenwarde::puppet::ServerAddress& a) {
    if (a.host.empty() || a.port < 1 || a.port > 65535) std::abort();
    for (char c : a.host) {
      if (c == ',' || c == ':' || c == '@' || c == '/' || static_cast<unsigned char>(c) <= ' ') std::abort();
    }
  };
  if (auto proxy = fenwarde::puppet::ParseAgentProxy(value)) {
    accepted(*proxy);
  } else if (value.find('@') != std::string::npos && proxy.error().Message().find(value) != std::string::npos) {
    std::abort();
  }
  if (fenwarde::puppet::RedactProxy(value).find('@') != std::string::npos) std::abort();
  if (auto list = fenwarde::puppet::ParseServerList(value)) {
    for (const auto& a : *list) accepted(a);
  }
  if (auto ca = fenwarde::puppet::ParseCAServer(value, 443)) accepted(*ca);
  (void)fenwarde::puppet::ConfiguredNetwork(value);
  return 0;
}
