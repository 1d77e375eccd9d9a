#include "internal/certs/resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace fenwarde::certs {
namespace {

// A DNS server on 127.0.0.1 (UDP) that knows a few A and CNAME records and
// answers "no such name" for anything else; it records the names asked.
class fakeDNS {
 public:
  explicit fakeDNS(std::map<std::string, std::string> cnames, std::vector<std::string> hosts)
      : cnames_(std::move(cnames)), hosts_(std::move(hosts)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~fakeDNS() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  static std::string encode(const std::string& name) {
    std::string out;
    std::size_t start = 0;
    while (start <= name.size()) {
      std::size_t dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      out += static_cast<char>(dot - start);
      out += name.substr(start, dot - start);
      start = dot + 1;
    }
    return out + '\0';
  }
  static std::string record(const std::string& name, int type, const std::string& data) {
    std::string r = encode(name);
    r += {0, static_cast<char>(type), 0, 1, 0, 0, 0, 60, static_cast<char>(data.size() >> 8),
          static_cast<char>(data.size() & 0xff)};
    return r + data;
  }
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 17) continue;
      std::string q(buf, static_cast<std::size_t>(n));
      std::string name;
      std::size_t i = 12;
      while (i < q.size() && q[i] != 0) {
        std::size_t l = static_cast<unsigned char>(q[i]);
        if (!name.empty()) name += '.';
        name += q.substr(i + 1, l);
        i += l + 1;
      }
      int type = static_cast<unsigned char>(q[i + 2]);
      std::string question = q.substr(12, i + 5 - 12);
      {
        std::lock_guard lock(mu_);
        asked_.push_back(name + (type == 1 ? "/A" : "/AAAA"));
      }
      std::string answers;
      int count = 0;
      std::string target = name;
      if (auto c = cnames_.find(name); c != cnames_.end()) {
        answers += record(name, 5, encode(c->second));
        ++count;
        target = c->second;
      }
      bool known = std::find(hosts_.begin(), hosts_.end(), target) != hosts_.end();
      if (known && type == 1) {
        answers += record(target, 1, std::string("\x7f\x00\x00\x05", 4));
        ++count;
      }
      std::string reply = q.substr(0, 2);
      reply += {static_cast<char>(0x81), static_cast<char>(known ? 0x80 : 0x83), 0, 1, 0, static_cast<char>(count),
                0, 0, 0, 0};
      reply += question + answers;
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  std::map<std::string, std::string> cnames_;
  std::vector<std::string> hosts_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> asked_;
};

// The canonical name as the C library's resolver gives it: the name the DNS
// answered for after the search domains, or the CNAME's target.
TEST(ResolveCanonicalName, SearchDomainsAndCNAMEs) {
  fakeDNS dns({{"www.fw-acme.test", "web.fw-acme.test"}}, {"node7.fw-acme.test", "web.fw-acme.test", "fw-single"});
  struct Case {
    std::string host;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"node7", "node7.fw-acme.test"},           // short name: the search domain first
      {"node7.fw-acme.test", "node7.fw-acme.test"},
      {"node7.fw-acme.test.", "node7.fw-acme.test"},  // absolute: as it is
      {"www", "web.fw-acme.test"},              // a CNAME's target
      {"www.fw-acme.test", "web.fw-acme.test"},
      {"fw-single", "fw-single"},               // not under the domain: then as it is
      {"missing", std::nullopt},
  };
  fenwarde::testing::TempDir dir;
  ResolverConfig config{{dns.server()}, std::vector<std::string>{"fw-other.test", "fw-acme.test"}, 2000,
                        dir.Write("hosts", "").string()};
  for (const Case& c : cases) EXPECT_EQ(ResolveCanonicalName(c.host, config), c.want) << c.host;
  // A dotted name is asked as it is before the search list.
  auto asked = dns.asked();
  std::vector<std::string> firstA;
  for (const auto& a : asked) {
    if (a.ends_with("/A")) firstA.push_back(a);
  }
  ASSERT_GE(firstA.size(), 3u);
  EXPECT_EQ(firstA[0], "node7.fw-other.test/A");
  EXPECT_EQ(firstA[1], "node7.fw-acme.test/A");
  EXPECT_EQ(firstA[2], "node7.fw-acme.test/A") << "the full name, asked as it is";
}

// As the C library with "hosts: files dns": the host file is read for the
// short name as it is, before the DNS is asked with the search domains.
TEST(ResolveCanonicalName, TheHostFileComesFirst) {
  fakeDNS dns({}, {"node7.fw-acme.test", "node8.fw-acme.test"});
  fenwarde::testing::TempDir dir;
  ResolverConfig config{{dns.server()}, std::vector<std::string>{"fw-acme.test"}, 2000,
                        dir.Write("hosts", "127.0.1.1\tnode7.fw-hosts.test node7\n10.0.0.8 node8-other\n").string()};
  EXPECT_EQ(ResolveCanonicalName("node7", config), "node7.fw-hosts.test");
  EXPECT_EQ(ResolveCanonicalName("NODE7", config), "node7.fw-hosts.test");
  EXPECT_EQ(ResolveCanonicalName("node7.fw-hosts.test.", config), "node7.fw-hosts.test");
  EXPECT_TRUE(dns.asked().empty()) << "the DNS is not asked for a name the host file has";
  EXPECT_EQ(ResolveCanonicalName("node8", config), "node8.fw-acme.test") << "not in the host file: the DNS";
}

// A name from the DNS becomes the certname: only a host name is taken.
TEST(ResolveCanonicalName, NamesFromTheDNSMustBeHostNames) {
  fakeDNS dns({{"weird.fw-acme.test", "we_ird.fw-acme.test"}, {"spaced.fw-acme.test", "a b.fw-acme.test"}},
              {"we_ird.fw-acme.test", "a b.fw-acme.test"});
  fenwarde::testing::TempDir dir;
  ResolverConfig config{{dns.server()}, std::vector<std::string>{"fw-acme.test"}, 2000,
                        dir.Write("hosts", "").string()};
  EXPECT_EQ(ResolveCanonicalName("weird", config), std::nullopt);
  EXPECT_EQ(ResolveCanonicalName("spaced", config), std::nullopt);
  for (const auto& [name, want] : std::vector<std::pair<std::string, bool>>{
           {"node1.acme.example", true}, {"n-1", true}, {"", false}, {"a_b", false}, {"a b", false},
           {"evil\nserver", false}, {"caf\xc3\xa9", false}}) {
    EXPECT_EQ(IsHostName(name), want) << name;
  }
}

TEST(ResolveCanonicalName, HostsFileAndNothing) {
  // localhost is in every host's /etc/hosts.
  EXPECT_EQ(ResolveCanonicalName("localhost").value_or(""), "localhost");
  EXPECT_EQ(ResolveCanonicalName(""), std::nullopt);
}

}  // namespace
}  // namespace fenwarde::certs
