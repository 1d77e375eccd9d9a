/*
 * Table tests for fingerprint parsing, bundle parsing, pin checking and key matching. Certificates
 * and keys are made afresh at run time, so expected messages are assembled from the fingerprints
 * computed in the test. Error texts are compared whole, which means that a change of wording in
 * cabundle.cpp must be repeated here.
 */
#include "internal/certs/cabundle.h"

#include <gtest/gtest.h>

#include "internal/certs/fingerprint.h"
#include "tests/support/support.h"

namespace fenwarde::certs {
namespace {

TEST(ParseSHA256Fingerprint, Table) {
  // Exactly 64 digits with both letter cases, so one expected value serves every accepted
  // spelling. The rejected inputs sit close to the limits: 63 and 65 digits, or 63 valid
  // characters and a 'g', where the length is right and only the character check can refuse. The
  // "sha1" line keeps 59 characters of `want`, which are 20 pairs or 40 digits: its prefix is
  // accepted and the count is what fails.
  const std::string hex = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";
  const std::string want =
      "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF";
  struct Case {
    const char* name;
    std::string in;
    bool ok;
  } cases[] = {
      {"bare digits, mixed case", hex, true},
      {"colon pairs, as openssl prints them", want, true},
      {"lower-case colon pairs", "01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:"
                                 "ab:cd:ef",
       true},
      {"stray colons", "::" + hex + ":", true},
      {"63 digits", hex.substr(1), false},
      {"65 digits", hex + "0", false},
      {"a SHA-1", "A9:99:3E:36:47:06:81:6A:BA:3E:25:71:78:50:C2:6C:9C:D0:D8:9D", false},
      {"not hex", std::string(63, 'a') + "g", false},
      {"blank inside", hex.substr(0, 32) + " " + hex.substr(32), false},
      {"openssl's whole line", "sha256 Fingerprint=" + want, true},
      {"another digest's line", "sha1 Fingerprint=" + want.substr(0, 59), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto got = ParseSHA256Fingerprint(c.in);
    // Has to stop the test on a mismatch, because the lines below read the value or the error
    // according to c.ok.
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*got, want) << c.name;
    } else {
      // The message quotes the input as given, with any "Fingerprint=" prefix, not the part left
      // after stripping.
      EXPECT_EQ(got.error().Message(), "invalid SHA-256 fingerprint \"" + c.in +
                                           "\": give 64 hexadecimal digits (colons allowed)")
          << c.name;
    }
  }
}

TEST(ParseCABundle, Table) {
  auto ca1 = testing::MakeCA("CA one");
  auto ca2 = testing::MakeCA("CA two");
  std::string broken = ca1.certPem;
  // The first newline ends the BEGIN line, so the change starts at the tenth character of the
  // first base64 line. 'A' is a valid base64 character: the block still decodes to the same number
  // of bytes, and the failure comes from the DER parser rather than the PEM reader.
  broken.replace(broken.find('\n') + 10, 8, "AAAAAAAA");
  struct Case {
    const char* name;
    std::string pem;
    std::size_t certificates;  // 0: an error
    std::string error;
  } cases[] = {
      {"one", ca1.certPem, 1, ""},
      {"a chain, in its order", ca2.certPem + ca1.certPem, 2, ""},
      {"text and a key around it", "issued by the test\n" + ca1.keyPem + ca1.certPem + "\n", 1, ""},
      {"no certificate", ca1.keyPem, 0, "no certificate found"},
      {"empty", "", 0, "no certificate found"},
      {"an HTML error page", "<html><body>404</body></html>", 0, "no certificate found"},
      {"second malformed", ca1.certPem + broken, 0, "certificate 2 is malformed"},
  };
  for (const auto& c : cases) {
    auto got = ParseCABundle(c.pem);
    // A count of 0 marks a failing case. ParseCABundle never succeeds with an empty list, so the
    // value cannot be mistaken for a success.
    if (c.certificates == 0) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->certificates.size(), c.certificates) << c.name;
  }
  // The fingerprint is the first certificate's, as the agent prints it; the
  // PEM form reads back as the same certificates.
  auto chain = ParseCABundle(ca2.certPem + ca1.certPem);
  ASSERT_TRUE(chain);
  // ca2 comes first in the chain, so this fails if the fingerprint were taken from the last
  // certificate or from a sorted list.
  EXPECT_EQ(chain->Fingerprint(), *CertificateFingerprint(ca2.certPem));
  auto again = ParseCABundle(chain->PEM());
  ASSERT_TRUE(again);
  // Compares the DER strings in order, so PEM() must keep both the bytes and the sequence.
  EXPECT_EQ(again->certificates, chain->certificates);
  auto reversed = ParseCABundle(ca1.certPem + ca2.certPem);
  EXPECT_TRUE(reversed->SameCertificates(*chain));
  // One certificate out of two is not enough; the sets have to match in full.
  EXPECT_FALSE(ParseCABundle(ca1.certPem)->SameCertificates(*chain));
}

// `chain` starts with the same certificate as `served`, so both have the fingerprint `real`. Cases
// that serve `chain` therefore get past the fingerprint comparison and exercise the checks behind
// it: the count when only a fingerprint is pinned, the contents when a file is. In the reordered
// case the pinned file begins with the root, yet the check passes because the served bundle begins
// with the pinned certificate.
TEST(CheckPinnedCA, Table) {
  auto ca = testing::MakeCA("Puppet CA: real");
  auto other = testing::MakeCA("Puppet CA: impostor");
  auto root = testing::MakeCA("root");
  CABundle served = *ParseCABundle(ca.certPem);
  CABundle impostor = *ParseCABundle(other.certPem);
  CABundle chain = *ParseCABundle(ca.certPem + root.certPem);
  std::string real = served.Fingerprint(), fake = impostor.Fingerprint();
  struct Case {
    const char* name;
    CAPin pin;
    CABundle served;
    std::string error;  // "" passes
  } cases[] = {
      {"fingerprint matches", {real, std::nullopt}, served, ""},
      {"fingerprint of another CA", {real, std::nullopt}, impostor,
       "the Puppet server's CA (SHA-256 " + fake + ") is not the pinned one (" + real + ")"},
      {"a bundle pinned by a fingerprint alone", {real, std::nullopt}, chain,
       "the Puppet server's CA (SHA-256 " + real +
           ") comes with 1 more certificates that the fingerprint does not cover: pin the whole bundle with "
           "--ca-file (a copy of the server's CA certificate file)"},
      {"file matches", {real, served}, served, ""},
      {"file of a bundle matches in another order", {real, *ParseCABundle(root.certPem + ca.certPem)}, chain, ""},
      {"file, another CA", {real, served}, impostor,
       "the Puppet server's CA (SHA-256 " + fake + ") is not the pinned one (" + real + ")"},
      {"file, a certificate more", {real, served}, chain,
       "the Puppet server's CA bundle (2 certificates, SHA-256 " + real + " first) is not the pinned one (1 "
       "certificates)"},
  };
  for (const auto& c : cases) {
    // A passing check returns a default Error, whose message is expected to be empty, so one
    // comparison covers both outcomes.
    EXPECT_EQ(CheckPinnedCA(c.pin, c.served).Message(), c.error) << c.name;
  }
}

// Both certificates carry the same common name, so only the keys can tell them apart.
TEST(KeyMatchesCertificate, Table) {
  testing::CertOptions o;
  o.commonNames = {"node1.example.test"};
  auto mine = testing::MakeCert(o, nullptr);
  auto other = testing::MakeCert(o, nullptr);
  EXPECT_TRUE(*KeyMatchesCertificate(mine.certPem, mine.keyPem));
  EXPECT_FALSE(*KeyMatchesCertificate(mine.certPem, other.keyPem));
  EXPECT_EQ(KeyMatchesCertificate("", mine.keyPem).error().Message(), "no PEM certificate found");
  EXPECT_EQ(KeyMatchesCertificate(mine.certPem, "").error().Message(), "no readable PEM private key found");
  // The certificate is well-formed PEM, but holds no private key block: valid PEM of the wrong
  // type gives the same error as no text.
  EXPECT_EQ(KeyMatchesCertificate(mine.certPem, mine.certPem).error().Message(), "no readable PEM private key found");
}

}  // namespace
}  // namespace fenwarde::certs
