/*
 * Tests certname resolution source by source and in combination, then the fingerprint functions.
 * The fixture sends log output to a string and replaces the host name and resolver with fixed
 * answers, so most cases do not depend on the machine; key files and certificates live in a
 * temporary directory. The fingerprint test instead runs the openssl command and compares its
 * output with the library's.
 */
#include "internal/certs/certs.h"
#include "internal/certs/fingerprint.h"

#include <gtest/gtest.h>

#include "internal/core/env.h"
#include "internal/logger/logger.h"
#include "tests/support/process.h"
#include "tests/support/support.h"

namespace fenwarde::certs {
namespace {

using O = std::optional<std::string>;

// Gives each test its own log buffer and temporary directory. Failures in certs.cpp mostly show up
// as an empty string, so the captured log is what tells one cause from another.
class CertsTest : public ::testing::Test {
 protected:
  void SetUp() override { logger::InitLogger(log_, true); }
  // Points the logger away from this test's buffer once the test is over.
  void TearDown() override { logger::InitLogger(nullptr, false); }

  // A fixed host name and resolver, and an empty key directory.
  Sources Fake(std::string host, O canon) {
    Sources s;
    // Only the path is set; nothing creates the directory. A test that writes no key there covers
    // the case where it cannot be opened, which yields "" as an empty one would.
    s.privateKeyDir = (dir_.path() / "private_keys").string();
    // The lambdas capture copies, so the returned Sources stays valid after the arguments are
    // gone.
    s.hostname = [host] { return Result<std::string>(host); };
    s.canonicalName = [canon](const std::string&) { return canon; };
    return s;
  }

  std::shared_ptr<StringWriter> log_ = std::make_shared<StringWriter>();
  testing::TempDir dir_;
};

TEST_F(CertsTest, CommonNameFromCertFile) {
  testing::CertOptions one;
  one.commonNames = {"node1.acme.lan"};
  testing::CertOptions several;
  several.commonNames = {"first.example", "second.example", "last.acme.lan"};
  testing::CertOptions none;
  // Only the key of this certificate is used, to put a block of another type in front of a
  // certificate.
  auto key = testing::MakeCert(one, nullptr).keyPem;

  struct Case {
    const char* name;
    std::string content;  // file content; "<missing>" for no file
    std::string want;
    std::string record;   // the error record's message, or "" for none
  } cases[] = {
      {"one CN", testing::MakeCert(one, nullptr).certPem, "node1.acme.lan", ""},
      {"several CNs: the last", testing::MakeCert(several, nullptr).certPem, "last.acme.lan", ""},
      {"no CN", testing::MakeCert(none, nullptr).certPem, "", ""},
      {"text before the block", "junk line\n" + testing::MakeCert(one, nullptr).certPem, "node1.acme.lan", ""},
      {"no PEM block", "not a certificate\n", "", "failed to decode hostcert"},
      {"private key first", key + testing::MakeCert(one, nullptr).certPem, "", "failed to parse hostcert"},
      {"missing file", "<missing>", "", "failed to fetch hostcert"},
  };
  for (const auto& c : cases) {
    // Cases share one log, so an earlier record would satisfy or spoil the checks below.
    log_->clear();
    std::string path = (dir_.path() / "cert.pem").string();
    // The file of the previous case must go, or the "<missing>" case would read it.
    std::filesystem::remove(path);
    if (c.content != "<missing>") dir_.Write("cert.pem", c.content);
    EXPECT_EQ(GetCommonNameFromCertFile(path), c.want) << c.name;
    if (c.record.empty()) {
      // A certificate without a CN returns "" as failures do, but must leave the log empty: it is
      // not treated as an error.
      EXPECT_EQ(log_->str(), "") << c.name;
    } else {
      EXPECT_NE(log_->str().find("\"level\":\"ERROR\""), std::string::npos) << c.name;
      EXPECT_NE(log_->str().find("\"msg\":\"" + c.record + "\""), std::string::npos) << c.name << log_->str();
    }
  }
}

// A key file, a given name and a host name are all available throughout, so any fall-through past
// PUPPETCERT would show up as "fromkey" or another non-empty name instead of the expected value.
TEST_F(CertsTest, PuppetcertIsFinalEvenWhenEmpty) {
  testing::CertOptions one;
  one.commonNames = {"fromcert.acme.lan"};
  auto cert = dir_.Write("c.pem", testing::MakeCert(one, nullptr).certPem);
  dir_.Write("private_keys/fromkey.pem", "k");
  {
    env::Scoped pc("PUPPETCERT", cert.string());
    EXPECT_EQ(GetCertname("given", Fake("host", O("host.example"))), "fromcert.acme.lan");
  }
  {
    // Set but empty still counts as present: the empty path is passed on to be read, fails, and
    // leaves its record in the log.
    env::Scoped pc("PUPPETCERT", "");
    EXPECT_EQ(GetCertname("given", Fake("host", O("host.example"))), "");
    EXPECT_NE(log_->str().find("failed to fetch hostcert"), std::string::npos);
  }
  {
    env::Scoped pc("PUPPETCERT", (dir_.path() / "missing.pem").string());
    EXPECT_EQ(GetCertname("given", Fake("host", O("host.example"))), "");
  }
}

TEST_F(CertsTest, PrivateKeyDirectory) {
  // An empty optional removes the variable for this test; a value inherited from the environment
  // would otherwise decide every case.
  env::Scoped pc("PUPPETCERT", O());
  struct Case {
    const char* name;
    // `dirs` holds directories created inside private_keys, such as one called "x.pem" that must
    // not be taken for a key.
    std::vector<std::string> files, dirs;
    std::string given, want;
  } cases[] = {
      {"sorted: a before b", {"b.pem", "a.pem"}, {}, "given", "a"},
      {"directory and .pem.bak skipped", {"host.pem.bak"}, {"x.pem"}, "given", "given"},
      {".pem alone yields empty: given used", {".pem", "node.pem"}, {}, "given", "given"},
      {".pem alone and no given: host name", {".pem", "node.pem"}, {}, "", "fqdn.example"},
      {"agent key wins over given", {"agentkey.acme.lan.pem"}, {}, "given", "agentkey.acme.lan"},
      {"case-sensitive suffix", {"UPPER.PEM"}, {}, "given", "given"},
      {"no directory", {}, {}, "given", "given"},
  };
  for (const auto& c : cases) {
    // Starts each case from nothing, since a key left by an earlier one could sort first and win.
    std::filesystem::remove_all(dir_.path() / "private_keys");
    // The "no directory" case lists neither files nor directories, so private_keys stays absent
    // and opendir fails.
    if (!c.files.empty() || !c.dirs.empty()) std::filesystem::create_directories(dir_.path() / "private_keys");
    for (const auto& f : c.files) dir_.Write("private_keys/" + f, "key");
    for (const auto& d : c.dirs) std::filesystem::create_directories(dir_.path() / "private_keys" / d);
    // The resolver's answer has capitals and a final dot, so "fqdn.example" proves that both are
    // normalised when the search gets as far as the host name. In the two ".pem" cases the file
    // sorts before "node.pem" and gives an empty name, which sends GetCertname on to the given
    // name or the host.
    EXPECT_EQ(GetCertname(c.given, Fake("Host", O("FQDN.example."))), c.want) << c.name;
  }
}

TEST_F(CertsTest, HostnameFQDN) {
  EXPECT_EQ(getHostnameFQDN(Fake("MyHost", std::nullopt)), "myhost") << "unknown to the resolver";
  EXPECT_EQ(getHostnameFQDN(Fake("myhost", O("MyHost.Acme.LAN."))), "myhost.acme.lan");
  // The canonical name is empty once its dot is removed, so the host name must come back instead.
  EXPECT_EQ(getHostnameFQDN(Fake("myhost", O("."))), "myhost");
  Sources failing = Fake("", std::nullopt);
  // Replaces only the host name source. The resolver must not matter, as getHostnameFQDN returns
  // before asking it.
  failing.hostname = [] { return Result<std::string>(Fail(Error("no host name"))); };
  EXPECT_EQ(getHostnameFQDN(failing), "");
  EXPECT_NE(log_->str().find("\"msg\":\"failed to get hostname\",\"error\":\"no host name\""), std::string::npos);
  // The real resolver knows localhost.
  EXPECT_EQ(DefaultSources().canonicalName("localhost").value_or(""), "localhost");
}

// Covers the ends of the search: no dot, one dot, an empty second label ("node1..lan" gives "")
// and an empty first one (".acme" gives "acme").
TEST(GetCustomerID, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"node1.acme.lan", "acme"}, {"node1", ""}, {"node1..lan", ""}, {".acme", "acme"}, {"a.b", "b"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetCustomerID(c.in), c.want) << c.in;
}

// The fingerprints the agent and the server print: openssl's SHA-256 of the
// DER form, which the test computes with the openssl command.
TEST(Fingerprint, AsTheAgentPrintsIt) {
  testing::TempDir dir;
  auto path = [&](const char* name) { return (dir.path() / name).string(); };
  // Runs a script with a fixed PATH and returns its standard output; a non-zero exit is reported
  // together with the standard error text.
  auto run = [](const std::string& script) {
    auto r = testing::RunProcess({"/bin/bash", "-c", script}, {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return r.out;
  };
  // Makes a key and a request, then a certificate signed with that same key. The && lets a failure
  // of the first command reach the exit status.
  run("openssl req -new -newkey rsa:2048 -nodes -subj /CN=node1.acme.test -keyout " + path("key.pem") + " -out " +
      path("csr.pem") + " 2>/dev/null && openssl x509 -req -in " + path("csr.pem") + " -signkey " + path("key.pem") +
      " -out " + path("cert.pem") + " 2>/dev/null");
  std::string csr = testing::ReadFile(path("csr.pem"));
  std::string cert = testing::ReadFile(path("cert.pem"));
  // openssl prints a label, then lower-case pairs with colons. sed cuts everything up to "= ", the
  // newline is dropped, and the digits are raised to upper case to match ColonHex.
  auto want = [&](const std::string& cmd) {
    std::string out = run(cmd + " | openssl dgst -sha256 -c | sed 's/.*= //'");
    std::string hex = out.substr(0, out.find('\n'));
    for (auto& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return hex;
  };
  auto gotCSR = RequestFingerprint(csr);
  ASSERT_TRUE(gotCSR) << gotCSR.error().Message();
  EXPECT_EQ(*gotCSR, want("openssl req -in " + path("csr.pem") + " -outform DER"));
  // 32 bytes make 32 pairs of two digits and 31 colons: 95 characters.
  EXPECT_EQ(gotCSR->size(), 32u * 3 - 1);
  // Text before the block has to be skipped, and the digest must cover one certificate, not both
  // copies.
  auto gotCert = CertificateFingerprint("leading text\n" + cert + cert);
  ASSERT_TRUE(gotCert) << gotCert.error().Message();
  EXPECT_EQ(*gotCert, want("openssl x509 -in " + path("cert.pem") + " -outform DER"));

  // Valid PEM of the other kind is refused: a certificate is not a request, nor a request a
  // certificate.
  EXPECT_EQ(RequestFingerprint(cert).error().Message(), "no PEM certificate request found");
  EXPECT_EQ(CertificateFingerprint(csr).error().Message(), "no PEM certificate found");
  EXPECT_EQ(CertificateFingerprint("").error().Message(), "no PEM certificate found");
  // The length is given because the string begins with a NUL, where construction from a plain
  // literal would stop. The bytes check zero padding and upper case.
  EXPECT_EQ(ColonHex(std::string("\x00\xab\x1f", 3)), "00:AB:1F");
}

}  // namespace
}  // namespace fenwarde::certs
