/*
 * Exercises the readers on keys, certificates and CRLs that the support helpers make for each
 * test, so no fixture files are needed. The cases pair inputs that differ in a single respect,
 * such as the key under an unchanged name, to show which property decides the answer. Error texts
 * are compared in full, so a change of wording in the code must be made here too.
 */
#include "internal/certs/x509info.h"

#include <gtest/gtest.h>

#include <ctime>

#include "internal/certs/fingerprint.h"
#include "tests/support/support.h"

namespace fenwarde::certs {
namespace {

using fenwarde::testing::KeyPair;

TEST(ReadCertificateInfo, FingerprintAndEndOfValidity) {
  KeyPair ca = testing::MakeCA("Puppet CA: puppet.example.test");
  auto req = testing::MakeRequest("node1.example.test");
  // Valid for ten days; the end of validity is compared below with a minute's tolerance, for the
  // time that passes between signing and the check.
  std::string cert = testing::SignRequest(req.csrPem, ca, 10);
  auto info = ReadCertificateInfo(cert);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->sha256, *CertificateFingerprint(cert));
  std::int64_t inTenDays = static_cast<std::int64_t>(std::time(nullptr)) + 10 * 86400;
  EXPECT_LE(std::abs(info->notAfter - inTenDays), 60);
  EXPECT_EQ(ReadCertificateInfo(req.csrPem).error().Message(), "no PEM certificate found");
  EXPECT_EQ(FormatUTC(0), "1970-01-01T00:00:00Z");
  // One second before 2031 begins: 22280 days of 86400 seconds, less one.
  EXPECT_EQ(FormatUTC(1924991999), "2030-12-31T23:59:59Z");
}

TEST(RequestMatchesCertificate, TheRequestsKeyOrAnother) {
  KeyPair ca = testing::MakeCA("Puppet CA");
  auto mine = testing::MakeRequest("node1.example.test");
  // The same host name with a key of its own, so a comparison by name would wrongly match.
  auto other = testing::MakeRequest("node1.example.test");
  std::string cert = testing::SignRequest(mine.csrPem, ca);
  // Each fallback is the opposite of the expected value, so an error fails the check as well as a
  // wrong answer.
  EXPECT_EQ(RequestMatchesCertificate(mine.csrPem, cert).value_or(false), true);
  EXPECT_EQ(RequestMatchesCertificate(other.csrPem, cert).value_or(true), false);
  EXPECT_EQ(RequestMatchesCertificate(cert, cert).error().Message(), "no PEM certificate request found");
}

// The CA's answer holds its own CRL and, for an intermediate CA, those above
// it: the one of the certificate's issuer counts, and it must be signed by
// the agent's CA when that is given.
TEST(IsRevoked, TheIssuersListDecides) {
  KeyPair ca = testing::MakeCA("Puppet CA: puppet.example.test");
  KeyPair root = testing::MakeCA("Root CA");
  // Its CRL passes the comparison of issuer names, so only the signature check can turn it down.
  KeyPair impostor = testing::MakeCA("Puppet CA: puppet.example.test");  // same name, other key
  std::string revoked = testing::SignRequest(testing::MakeRequest("old.example.test").csrPem, ca);
  std::string fine = testing::SignRequest(testing::MakeRequest("node1.example.test").csrPem, ca);
  std::string crl = testing::MakeCRL(ca, {revoked});
  // It lists the certificate that is expected to be not revoked: if the issuer were ignored, the
  // case with the root's list first would come out as revoked.
  std::string rootCRL = testing::MakeCRL(root, {fine});  // another issuer's list: not ours
  auto bundle = ParseCABundle(ca.certPem + root.certPem);
  ASSERT_TRUE(bundle);

  struct Case {
    const char* name;
    std::string crl, cert;
    const CABundle* ca;
    // No value means that an error is expected, with the text in the next field.
    std::optional<bool> want;
    std::string error;
  } cases[] = {
      {"listed", crl, revoked, &*bundle, true, ""},
      {"not listed", crl, fine, &*bundle, false, ""},
      {"the chain's CRLs, the root's first", rootCRL + crl, fine, &*bundle, false, ""},
      {"listed, no CA to check", crl, revoked, nullptr, true, ""},
      {"signed by another key", testing::MakeCRL(impostor, {}), revoked, &*bundle, std::nullopt,
       "the CRL of CN=Puppet CA: puppet.example.test,O=fenwarde tests is not signed by the agent's CA"},
      {"no list of the issuer", rootCRL, fine, &*bundle, std::nullopt,
       "no CRL of CN=Puppet CA: puppet.example.test,O=fenwarde tests among 1"},
      {"no CRL", "<html>", fine, nullptr, std::nullopt, "no PEM CRL found"},
      {"no certificate", crl, "", nullptr, std::nullopt, "no PEM certificate found"},
  };
  for (const auto& c : cases) {
    auto got = IsRevoked(c.crl, c.cert, c.ca);
    if (c.want) {
      // ASSERT leaves the test at once, so the result is not dereferenced when it holds an error;
      // the remaining cases are then not run.
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace fenwarde::certs
