// The enrolment's parts of the agent service: the certificate request's
// attributes and their file, the server's CA fetched, checked and handed to
// the agent, and the SSL directory read before the first run.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "internal/certs/fingerprint.h"
#include "internal/core/env.h"
#include "internal/kestova/testing.h"
#include "internal/puppet/csrattributes.h"
#include "internal/puppet/puppet.h"
#include "internal/puppet/serverurl.h"
#include "internal/puppet/testing.h"
#include "tests/support/https_server.h"
#include "tests/support/support.h"

namespace fenwarde::puppet {
namespace {

namespace fs = std::filesystem;
using fenwarde::testing::HttpsServer;
using fenwarde::testing::ReadFile;
using fenwarde::testing::TempDir;
using fenwarde::testing::TestPKI;
using fenwarde::testing::WriteFile;
using testing::CapturedLog;
using testing::RecordingRunner;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Shared by the fixtures: agentFiles configures it as the certname and enrol names the certificate
// and key files after it. Several expected messages spell it out as node1.example.test, so a
// change here has to be made in those literals as well.
constexpr const char* kNode = "node1.example.test";

// Keeps the nine permission bits plus setuid, setgid and sticky and masks off the file type, so
// the result compares directly with an octal literal such as 0640. A failed stat is recorded as a
// non-fatal failure, and the zero-initialised struct then gives mode 0.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// ---------------------------------------------------------------------------
// The command line's attributes.

TEST(CsrAttributes, ParsesEachFlag) {
  // Compared word for word with the end of the "unknown name" messages, so the order and the
  // separators count: a short name added to or moved in the parser's list has to be changed here
  // too.
  const std::string known =
      "pp_uuid, pp_instance_id, pp_image_name, pp_preshared_key, pp_cost_center, pp_product, pp_project, "
      "pp_application, pp_service, pp_employee, pp_created_by, pp_environment, pp_role, pp_software_version, "
      "pp_department, pp_cluster, pp_provisioner, pp_region, pp_datacenter, pp_zone, pp_network, "
      "pp_securitypolicy, pp_cloudplatform, pp_apptier, pp_hostname, pp_owner, pp_authorization, pp_auth_role";
  // The tail of the message for a well-formed OID that lies outside the permitted arcs. The cases
  // below try a foreign OID, an arc's own root without a further number, and the one excluded OID
  // inside the authorization arc.
  const std::string arcs =
      ": the Puppet server signs only extensions under 1.3.6.1.4.1.34380.1.1 (registered), 1.3.6.1.4.1.34380.1.2 "
      "(private) and 1.3.6.1.4.1.34380.1.3 (authorization, but 1.3.6.1.4.1.34380.1.3.39)";
  const std::string printable =
      ": the agent writes custom attributes as an ASN.1 PrintableString, which holds only letters, digits, blanks "
      "and ' ( ) + , - . / : = ?";
  // An empty error marks a row that must parse, and wantName and wantValue are read for such rows
  // alone. The name comes back as it was typed: 1.3.6.1.4.1.34380.1.1.13=web keeps its OID and is
  // not turned into pp_role. Where the missing "=" leaves the whole argument as a possible secret,
  // as in --csr-attribute s3cret, the expected message does not quote it.
  struct Case {
    bool extension;  // --extension, else --csr-attribute
    std::string arg;
    std::string wantName, wantValue;  // when it parses
    std::string error;                // else
  } cases[] = {
      {true, "pp_role=web", "pp_role", "web", ""},
      {true, "pp_datacenter=eu-west 1", "pp_datacenter", "eu-west 1", ""},
      {true, "pp_environment=a=b", "pp_environment", "a=b", ""},  // the first "=" separates
      {true, "pp_owner=Zoë ☃", "pp_owner", "Zoë ☃", ""},
      {true, "1.3.6.1.4.1.34380.1.2.1=rack 7", "1.3.6.1.4.1.34380.1.2.1", "rack 7", ""},
      {true, "1.3.6.1.4.1.34380.1.1.13=web", "1.3.6.1.4.1.34380.1.1.13", "web", ""},
      {true, "pp_role", "", "", "invalid --extension \"pp_role\": give NAME=VALUE"},
      {true, "pp_rol=web", "", "", "unknown --extension name \"pp_rol\": give a dotted OID or one of the agent's short "
                                   "names: " + known},
      {true, "PP_ROLE=web", "", "", "unknown --extension name \"PP_ROLE\": give a dotted OID or one of the agent's "
                                    "short names: " + known},
      {true, "ppRegCertExt=x", "", "", "unknown --extension name \"ppRegCertExt\": give a dotted OID or one of the "
                                       "agent's short names: " + known},
      {true, "=web", "", "", "unknown --extension name \"\": give a dotted OID or one of the agent's short names: " +
                                 known},
      {true, "pp\nrole=web", "", "", "unknown --extension name \"pp\\nrole\": give a dotted OID or one of the agent's "
                                     "short names: " + known},
      {true, "2.5.29.17=DNS:evil.example", "", "", "invalid --extension name \"2.5.29.17\"" + arcs},
      {true, "1.3.6.1.4.1.34380.1.1=x", "", "", "invalid --extension name \"1.3.6.1.4.1.34380.1.1\"" + arcs},
      {true, "1.3.6.1.4.1.34380.1.3.39=x", "", "", "invalid --extension name \"1.3.6.1.4.1.34380.1.3.39\"" + arcs},
      {true, "1.3.6.1.4.1.34380.1.02.1=x", "", "", "unknown --extension name \"1.3.6.1.4.1.34380.1.02.1\": give a "
                                                   "dotted OID or one of the agent's short names: " + known},
      {true, "pp_role=", "", "", "invalid --extension pp_role: the value is empty"},
      {true, "pp_role=web\nserver=evil", "", "", "invalid --extension pp_role: the value contains a control character"},
      {true, "pp_role=caf\xe9", "", "", "invalid --extension pp_role: the value is not UTF-8 text"},
      {false, "1.2.3.4.5=Shared key 42", "1.2.3.4.5", "Shared key 42", ""},
      {false, "unstructuredName=rack(7)/a:b=c?", "unstructuredName", "rack(7)/a:b=c?", ""},
      {false, "challengePassword=s3cret", "", "",
       "the challenge password is a secret and does not belong on the command line, which every user of the host "
       "can read (ps): set FENWARDE_CHALLENGE_PASSWORD instead"},
      {false, "1.2.840.113549.1.9.7=s3cret", "", "",
       "the challenge password is a secret and does not belong on the command line, which every user of the host "
       "can read (ps): set FENWARDE_CHALLENGE_PASSWORD instead"},
      {false, "s3cret", "", "", "invalid --csr-attribute: give NAME=VALUE"},
      {false, "password=s3cret", "", "",
       "unknown --csr-attribute name \"password\": give a dotted OID or one of challengePassword, unstructuredName"},
      {false, "1.2.840.113549.1.9.14=x", "", "",
       "invalid --csr-attribute name \"1.2.840.113549.1.9.14\": the agent writes this attribute itself (its "
       "extension requests)"},
      {false, "1.2.3.4=", "", "", "invalid --csr-attribute 1.2.3.4: the value is empty"},
      {false, "1.2.3.4=p@ss!word", "", "", "invalid --csr-attribute 1.2.3.4" + printable},
      {false, "1.2.3.4=caf\xc3\xa9", "", "", "invalid --csr-attribute 1.2.3.4" + printable},
      {false, "1.2.3.4=tab\there", "", "", "invalid --csr-attribute 1.2.3.4" + printable},
  };
  for (const auto& c : cases) {
    // The two parsers share a result type, so one loop serves both flags and the row's bool picks
    // the parser.
    auto got = c.extension ? ParseExtension(c.arg) : ParseCsrAttribute(c.arg);
    if (c.error.empty()) {
      // ASSERT and not EXPECT, because the lines after it dereference the result. The streamed
      // text is evaluated when the assertion fails, so error() is not called on a result that
      // holds a value.
      ASSERT_TRUE(got) << c.arg << ": " << got.error().Message();
      EXPECT_EQ(got->name, c.wantName) << c.arg;
      EXPECT_EQ(got->value, c.wantValue) << c.arg;
    } else {
      ASSERT_FALSE(got) << c.arg;
      // The whole message is compared, not a part of it, so a secret value that slipped into an
      // error would fail the row.
      EXPECT_EQ(got.error().Message(), c.error) << c.arg;
    }
  }
}

// Successful calls come first, then the refusals. The last check cuts the message to 31
// characters, exactly the length of: unknown --extension name "nope". That leaves out the long
// list of short names, and it shows that the bad extension is reported ahead of the challenge
// password, which would be refused too.
TEST(CsrAttributes, BothListsAndNamesGivenTwice) {
  auto both = ParseCsrAttributes({"pp_role=web", "pp_datacenter=ams"}, {"1.2.3.4=abc"});
  ASSERT_TRUE(both) << both.error().Message();
  ASSERT_EQ(both->extensionRequests.size(), 2u);
  // Index 1 holds the second argument, so the order on the command line is kept.
  EXPECT_EQ(both->extensionRequests[1].name, "pp_datacenter");
  ASSERT_EQ(both->customAttributes.size(), 1u);
  // No flags at all is a success with an empty result, not an error.
  EXPECT_TRUE(ParseCsrAttributes({}, {})->empty());

  // The message names the second occurrence as it was typed, which is why the next check expects
  // the OID and not pp_role.
  EXPECT_EQ(ParseCsrAttributes({"pp_role=web", "pp_role=db"}, {}).error().Message(),
            "--extension pp_role is given twice");
  // A short name and its OID are one extension.
  EXPECT_EQ(ParseCsrAttributes({"pp_role=web", "1.3.6.1.4.1.34380.1.1.13=db"}, {}).error().Message(),
            "--extension 1.3.6.1.4.1.34380.1.1.13 is given twice");
  // Repeats are refused even though the values differ: the first value does not win and the last
  // does not replace it.
  EXPECT_EQ(ParseCsrAttributes({}, {"1.2.3=a", "1.2.3=b"}).error().Message(), "--csr-attribute 1.2.3 is given twice");
  // The first failure is the one reported.
  EXPECT_EQ(ParseCsrAttributes({"pp_role=web", "nope=x"}, {"challengePassword=x"}).error().Message().substr(0, 31),
            "unknown --extension name \"nope\"");
}

// An Error converts to true when something failed, so EXPECT_FALSE here means the password was
// accepted.
TEST(CsrAttributes, ChallengePasswordFromTheEnvironment) {
  // Takes in the blank and the whole punctuation set that the PrintableString message lists, along
  // with letters and digits, so narrowing the accepted set by one of these marks would fail here.
  EXPECT_FALSE(CheckChallengePassword("Abc 123 '()+,-./:=?"));
  EXPECT_EQ(CheckChallengePassword("").Message(), "FENWARDE_CHALLENGE_PASSWORD is set but empty");
  // The "@" is outside the permitted set. The value is a secret, so the message may name the
  // variable and the rule but must not quote the password.
  Error bad = CheckChallengePassword("p@ssw0rd");
  EXPECT_THAT(bad.Message(), HasSubstr("invalid FENWARDE_CHALLENGE_PASSWORD: the agent writes custom attributes"));
  EXPECT_THAT(bad.Message(), ::testing::Not(HasSubstr("p@ss")));
}

// ---------------------------------------------------------------------------
// csr_attributes.yaml.

TEST(CsrAttributesYAML, Table) {
  // The first line of the written file. It is a YAML comment, so the reader below skips it, but
  // the exact text comparison includes it.
  const std::string head = "# Written by fenwarde-install: read by the agent when it asks for its certificate\n";
  // CsrAttributes is filled by position: custom attributes first, extension requests second. A row
  // starting with {{}, ...} therefore has no custom attributes, and its expected text has no
  // custom_attributes section.
  struct Case {
    const char* name;
    CsrAttributes in;
    std::string want;
  } cases[] = {
      {"extensions only", {{}, {{"pp_role", "web"}, {"pp_datacenter", "ams 1"}}},
       head + "extension_requests:\n  \"pp_role\": \"web\"\n  \"pp_datacenter\": \"ams 1\"\n"},
      {"custom attributes first", {{{"challengePassword", "s3cret"}}, {{"pp_role", "web"}}},
       head + "custom_attributes:\n  \"challengePassword\": \"s3cret\"\nextension_requests:\n  \"pp_role\": \"web\"\n"},
      // Words YAML would read as other types stay text.
      {"values that look like other types", {{}, {{"pp_role", "yes"}, {"pp_zone", "1.5"}, {"pp_owner", "~"},
                                                   {"pp_project", ":sym"}, {"pp_cluster", "null"}}},
       head + "extension_requests:\n  \"pp_role\": \"yes\"\n  \"pp_zone\": \"1.5\"\n  \"pp_owner\": \"~\"\n"
              "  \"pp_project\": \":sym\"\n  \"pp_cluster\": \"null\"\n"},
      {"quotes and backslashes", {{}, {{"pp_role", "a \"b\" \\c # d"}}},
       head + "extension_requests:\n  \"pp_role\": \"a \\\"b\\\" \\\\c # d\"\n"},
      {"an OID and UTF-8", {{}, {{"1.3.6.1.4.1.34380.1.2.1", "Zoë"}}},
       head + "extension_requests:\n  \"1.3.6.1.4.1.34380.1.2.1\": \"Zoë\"\n"},
  };
  for (const auto& c : cases) {
    std::string got = CsrAttributesYAML(c.in);
    // Checks the exact bytes, including the two-space indent, the double quotes round names and
    // values, and the order in which the entries were given. The YAML reading that follows checks
    // what those bytes mean.
    EXPECT_EQ(got, c.want) << c.name;
    // What a YAML reader makes of it: the same names and texts, in two maps.
    YAML::Node doc = YAML::Load(got);
    // Stops the test here, since the lookups by key below make sense on a mapping only.
    ASSERT_TRUE(doc.IsMap()) << c.name;
    // Pairs each section's key with a pointer to the list it is written from, so both sections go
    // through the same checks without the lists being copied.
    for (const auto& [key, list] : {std::pair{"custom_attributes", &c.in.customAttributes},
                                    std::pair{"extension_requests", &c.in.extensionRequests}}) {
      // A missing key gives an undefined node, which converts to false. The check therefore
      // demands that a section is present exactly when its list has entries: an empty list must
      // leave out the key, not write an empty map.
      ASSERT_EQ(static_cast<bool>(doc[key]), !list->empty()) << c.name << " " << key;
      for (const auto& a : *list) {
        // yaml-cpp gives a quoted scalar the tag "!" and a plain one "?". Comparing the text alone
        // would not tell "null" or "1.5" in quotes from the bare words, because as<std::string>()
        // returns the same characters for both 1.5 and "1.5".
        EXPECT_EQ(doc[key][a.name].Tag(), "!") << c.name << ": quoted, so a string";
        EXPECT_EQ(doc[key][a.name].as<std::string>(), a.value) << c.name;
      }
    }
  }
}

// The challenge password taken out of a csr_attributes.yaml, whoever wrote
// it: nothing to change, the file to remove, or what is left; errors never
// quote the file.
TEST(WithoutChallengePassword, Table) {
  // The same first line as CsrAttributesYAML writes. Some rows put it in the input, and the row
  // that finds the password by its OID expects it in the result though its input had none.
  const std::string head = "# Written by fenwarde-install: read by the agent when it asks for its certificate\n";
  // A row ends in one of four ways: an error when err is set, nullopt for nothing to change, an
  // empty text for a file to remove, or the new text. Sections of plain names and values come back
  // in the quoted form under the head line. The row with the list [a, b] keeps that form and gets
  // no head line. In it custom_attributes vanishes altogether, since the password was its one
  // entry.
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> want;  // nothing: nothing to change
    std::string err = "";
  } cases[] = {
      {"no password", head + "extension_requests:\n  \"pp_role\": \"web\"\n", std::nullopt},
      {"only the password: the file goes", head + "custom_attributes:\n  \"challengePassword\": \"s3cret\"\n", ""},
      {"by its OID, beside another attribute and an extension",
       "custom_attributes:\n  1.2.840.113549.1.9.7: s3cret\n  unstructuredName: box 1\nextension_requests:\n"
       "  pp_role: web\n",
       head + "custom_attributes:\n  \"unstructuredName\": \"box 1\"\nextension_requests:\n  \"pp_role\": \"web\"\n"},
      {"the word elsewhere only", "extension_requests:\n  pp_role: challengePassword\n", std::nullopt},
      {"what is not a plain value is kept as it is",
       "custom_attributes:\n  challengePassword: s3cret\nextension_requests:\n  pp_role: [a, b]\n",
       "extension_requests:\n  pp_role: [a, b]\n"},
      {"not YAML", "custom_attributes: {challengePassword: \"s3cret\n", std::nullopt, "not YAML (line 2)"},
      {"not a mapping", "- challengePassword: s3cret\n", std::nullopt, "not a YAML mapping"},
      // Keys that are not UTF-8: the emitter's text would read back as another
      // document, so the file is left as it is (found by the fuzzer).
      {"what cannot be written back as it is",
       "custom_attributes:\n  challengePassword: s3cret\n\xfe\xff\xff\xffkey:\n  a: b\n\x98x: y\ns p: web\n",
       std::nullopt, "cannot be written back without the challenge password as it is"},
  };
  for (const auto& c : cases) {
    auto got = WithoutChallengePassword(c.in);
    if (!c.err.empty()) {
      // An input that cannot be handled has to be an error and not nullopt: nullopt would tell the
      // caller that there is no password to take out.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    // The result is an optional inside a success-or-error value, so this compares optionals. An
    // empty text and nullopt are different outcomes here: the first means remove the file, the
    // second means leave it alone.
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// A service whose agent files live in a temporary directory.
struct agentFiles {
  // Builds the service on recorders and on paths inside dir, so a test neither runs real commands
  // nor touches the host's agent files. The members are initialised in the order they are
  // declared, so dir already exists when the body takes its paths.
  explicit agentFiles(std::string server = "puppet.example.test", bool opensource = true)
      : runner(std::make_shared<RecordingRunner>()), client(std::make_shared<api::testing::RecordingClient>()) {
    config::Config cfg;
    cfg.Certname = kNode;
    cfg.OpenvoxServer = std::move(server);
    cfg.Opensource = opensource;
    Seams seams;
    // These files do not exist yet. Constructing the fixture creates just the temporary directory,
    // which lets tests start from a host without an SSL directory and call enrol when they need
    // one.
    seams.paths.puppetConf = (dir.path() / "puppet.conf").string();
    seams.paths.sslDir = (dir.path() / "ssl").string();
    seams.paths.csrAttributes = (dir.path() / "csr_attributes.yaml").string();
    seams.probeTimeout = std::chrono::seconds(5);
    // With opensource set the service gets no client, although the fixture still holds its
    // recorder. That recorder then stays empty, which RefuseServerCA's test relies on.
    svc = NewServiceWith(opensource ? nullptr : client, runner, cfg, std::nullopt, seams);
  }
  fs::path ssl() const { return dir.path() / "ssl"; }
  // The agent's certificate, key and CA as its first run leaves them.
  void enrol(const fenwarde::testing::KeyPair& ca, const std::string& server = "puppet.example.test") {
    // The certificate carries the certname and is signed by the given CA. Its key is written
    // beside it, so the pair matches until a test replaces or removes the key.
    fenwarde::testing::CertOptions o;
    o.commonNames = {kNode};
    auto mine = fenwarde::testing::MakeCert(o, &ca);
    dir.Write("ssl/certs/" + std::string(kNode) + ".pem", mine.certPem);
    dir.Write("ssl/private_keys/" + std::string(kNode) + ".pem", mine.keyPem);
    dir.Write("ssl/certs/ca.pem", ca.certPem);
    // This server is independent of the one given to the constructor. Passing another name here
    // makes a directory that was issued for one server while the service is configured for
    // another.
    dir.Write("puppet.conf", "[main]\nserver = " + server + "\ncertname = " + kNode + "\n");
  }
  // Declared first and so destroyed last: the directory outlives the service that works in it.
  TempDir dir;
  std::shared_ptr<RecordingRunner> runner;
  std::shared_ptr<api::testing::RecordingClient> client;
  Service svc;
};

// Starts from an existing file with other content and a wider mode, so that both have to be
// replaced and neither can pass by chance.
TEST(WriteCsrAttributes, PrivateFileReplacedWhole) {
  agentFiles a;
  fs::path path = a.dir.path() / "csr_attributes.yaml";
  WriteFile(path, "custom_attributes:\n  old: value\n");
  // fs::permissions is not subject to the umask, so the old file really is 0666 and the 0640
  // expected below must come from the write itself.
  fs::permissions(path, fs::perms(0666));
  CapturedLog log;
  CsrAttributes attrs{{{"challengePassword", "s3cret"}}, {{"pp_role", "web"}}};
  // The call returns an Error, so a false value means success.
  ASSERT_FALSE(a.svc.WriteCsrAttributes(attrs));
  EXPECT_EQ(ReadFile(path), CsrAttributesYAML(attrs));
  EXPECT_EQ(modeOf(path), 0640u) << "a challenge password may be in it: not world-readable, whatever it was";
  // Lists the directory to show that no temporary or backup file, which could hold the password,
  // stays beside the result.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(a.dir.path())) left.push_back(e.path().filename().string());
  EXPECT_THAT(left, ElementsAre("csr_attributes.yaml"));
  EXPECT_THAT(log.raw(), ::testing::Not(HasSubstr("s3cret")));
  // The log gives the names without their values. Extensions come first here, though the file has
  // the custom attributes first.
  EXPECT_EQ(log.find("certificate request attributes written").at("names"), "pp_role,challengePassword");

  agentFiles blocked;
  WriteFile(blocked.dir.path() / "none", "");  // a file where its directory should be
  // The parent of the path is a regular file, so making the directory fails with "file exists".
  // That holds for root as well, which a directory without write permission would not stop.
  blocked.svc.seams.paths.csrAttributes = (blocked.dir.path() / "none" / "csr_attributes.yaml").string();
  EXPECT_EQ(blocked.svc.WriteCsrAttributes(attrs).Message(),
            "could not write " + blocked.svc.seams.paths.csrAttributes + ": mkdir " +
                (blocked.dir.path() / "none").string() + ": file exists");
}

// Only once the agent holds its certificate; the file stays root's and its
// group's.
TEST(ScrubChallengePassword, OnceTheAgentHoldsItsCertificate) {
  // The same file goes through the stages in order: no certificate yet, certificate present, the
  // password as the sole entry, and no file. The later stages depend on the certificate that enrol
  // writes.
  agentFiles a;
  fs::path path = a.dir.path() / "csr_attributes.yaml";
  CsrAttributes attrs{{{"challengePassword", "s3cret"}}, {{"pp_role", "web"}}};
  ASSERT_FALSE(a.svc.WriteCsrAttributes(attrs));
  // Returns success without touching the file. The password is still needed while the certificate
  // has not been obtained.
  ASSERT_FALSE(a.svc.ScrubChallengePassword());
  EXPECT_EQ(ReadFile(path), CsrAttributesYAML(attrs)) << "no certificate yet: the request may be made again";

  a.enrol(fenwarde::testing::MakeCA("Scrub Test CA"));
  CapturedLog log;
  ASSERT_FALSE(a.svc.ScrubChallengePassword());
  // The custom_attributes section is gone along with its one entry, and the extension is kept.
  EXPECT_EQ(ReadFile(path), CsrAttributesYAML(CsrAttributes{{}, {{"pp_role", "web"}}}));
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(log.find("the challenge password taken out of the certificate request attributes: the agent holds its "
                     "certificate").at("file"),
            "written again");
  EXPECT_THAT(log.raw(), ::testing::Not(HasSubstr("s3cret")));

  // With no extension beside it, taking out the password leaves nothing to write, so the file is
  // removed instead of being left with its head line alone.
  ASSERT_FALSE(a.svc.WriteCsrAttributes(CsrAttributes{{{"challengePassword", "s3cret"}}, {}}));
  ASSERT_FALSE(a.svc.ScrubChallengePassword());
  EXPECT_FALSE(fs::exists(path)) << "nothing else was in it";
  EXPECT_FALSE(a.svc.ScrubChallengePassword()) << "no file: nothing to do";
}

// ---------------------------------------------------------------------------
// The server's CA.

struct caServer {
  // The handler captures this and reads status and body anew for each request, so a test can
  // change them between calls without starting another server. For the same reason the object must
  // stay where it was constructed. Paths other than the CA's are answered with 200, which is
  // enough for the status probe.
  caServer() {
    server.SetHandler([this](const fenwarde::testing::SeenRequest& r, httplib::Response& res) {
      if (r.path != "/puppet-ca/v1/certificate/ca") {
        res.status = 200;  // the status probe
        return;
      }
      res.status = status;
      res.set_content(body, "text/plain");
    });
  }
  // Has no scheme, so the service has to choose https by itself. The port is the one the running
  // test server reports.
  std::string setting() const { return "localhost:" + std::to_string(server.port()); }
  // Must stay above server and body: both are initialised from it, and members are initialised in
  // the order they are declared.
  TestPKI pki;  // the server's own CA, which is what it serves
  HttpsServer server{pki};
  int status = 200;
  std::string body = pki.ca().certPem;
};

TEST(FetchServerCA, TheAgentsRequestOnTheServersPort) {
  // Nothing is expected to answer at this proxy address, so a request sent through it would fail.
  // The fetch succeeding shows that the variable is not followed.
  env::Scoped proxy("HTTPS_PROXY", "http://127.0.0.1:1");  // never used
  caServer peer;
  agentFiles a(peer.setting());
  auto ca = a.svc.FetchServerCA();
  ASSERT_TRUE(ca) << ca.error().Message();
  EXPECT_EQ(ca->Fingerprint(), *certs::CertificateFingerprint(peer.pki.ca().certPem));
  auto seen = peer.server.Requests();
  // One request in total: fetching the CA does not run the status probe first.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].Header("Accept"), "text/plain");

  // A URL setting gives its host and port; its scheme and path do not matter.
  agentFiles url("https://localhost:" + std::to_string(peer.server.port()) + "/ignored");
  // The setting's own path is dropped, not put in front of the CA's path, as the last request's
  // path shows.
  EXPECT_TRUE(url.svc.FetchServerCA());
  EXPECT_EQ(peer.server.Requests().back().path, "/puppet-ca/v1/certificate/ca");
}

// Covers an HTTP error status, a 200 whose body holds no certificate, and a connection that fails,
// in that order.
TEST(FetchServerCA, Failures) {
  caServer peer;
  std::string url = "https://localhost:" + std::to_string(peer.server.port()) + "/puppet-ca/v1/certificate/ca";
  // The handler reads this at the next request, so the server that is already running now answers
  // 404.
  peer.status = 404;
  agentFiles a(peer.setting());
  EXPECT_EQ(a.svc.FetchServerCA().error().Message(),
            "could not fetch the Puppet server's CA: " + url + " answered with status 404");
  peer.status = 200;
  // A 200 is not enough: the body also has to parse as a certificate, and the parser's reason is
  // added at the end of the message.
  peer.body = "<html>not here</html>";
  EXPECT_EQ(a.svc.FetchServerCA().error().Message(),
            "could not fetch the Puppet server's CA: " + url + " did not answer with a CA certificate: no certificate "
            "found");
  // Nothing is expected to listen on port 1. The end of the message is the transport's own
  // wording, so only the part before it is compared.
  agentFiles nobody("localhost:1");
  EXPECT_THAT(nobody.svc.FetchServerCA().error().Message(),
              ::testing::StartsWith("could not fetch the Puppet server's CA: Get \"https://localhost:1/puppet-ca/v1/"
                                    "certificate/ca\": "));
  // FetchServerCA returns its error without echoing it through the runner, unlike RefuseServerCA,
  // so a failure is not reported twice.
  EXPECT_THAT(a.runner->commands(), IsEmpty()) << "the caller says what failed";
}

TEST(CheckServerStatus, VerifiedAgainstThePinnedCA) {
  caServer peer;
  agentFiles a(peer.setting());
  CapturedLog log;
  // The server's certificate was issued by this CA, so pinning it has to let the probe through.
  auto own = *certs::ParseCABundle(peer.pki.ca().certPem);
  EXPECT_FALSE(a.svc.CheckServerStatus(&own));
  EXPECT_EQ(log.find("the Puppet server's certificate is verified against the pinned CA").at("ca_sha256"),
            own.Fingerprint());

  // The system's trust store does not count: only the pinned CA.
  fenwarde::testing::TrustOnly trusted(peer.pki);
  // A CA unrelated to the server's. The probe has to fail with it even while the trust set up
  // above would accept the server, so a pin replaces that trust and does not add to it.
  auto other = *certs::ParseCABundle(fenwarde::testing::MakeCA("another CA").certPem);
  Error err = a.svc.CheckServerStatus(&other);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("/status/v1/services\": SSL certificate problem"));
  // Without a pin the probe does not verify at all, as before.
  EXPECT_FALSE(a.svc.CheckServerStatus());

  // A clear-text probe is never "verified against the pinned CA": refused
  // before any request.
  agentFiles clear("http://" + peer.setting());
  // The first capture already holds the "verified" line from the successful probe, so the refusal
  // is checked against a new one.
  CapturedLog clearLog;
  EXPECT_EQ(clear.svc.CheckServerStatus(&own).Message(),
            "a pinned CA (--ca-fingerprint, --ca-file) is checked over https only: give --puppet-server without a "
            "scheme, or with https://");
  EXPECT_THAT(clearLog.raw(), ::testing::Not(HasSubstr("verified against the pinned CA")));
}

// The two functions have to agree: a refusal text is empty exactly for the settings that are
// probed over TLS.
TEST(ServerURL, ProbeUsesTLS) {
  // A setting without a scheme counts as https, the scheme is matched whatever its case, and the
  // colons inside [::1] are not taken for a scheme or a port.
  for (const char* setting : {"puppet.example.com", "puppet.example.com:8140", "https://puppet.example.com",
                              "HTTPS://puppet.example.com:8140", "[::1]:8140"}) {
    EXPECT_TRUE(ProbeUsesTLS(setting)) << setting;
    EXPECT_EQ(PinnedCASchemeRefusal(setting), "") << setting;
  }
  // Being something other than http is not enough: ftp is refused as well.
  for (const char* setting : {"http://puppet.example.com", "HTTP://puppet.example.com:8140", "ftp://puppet.example.com"}) {
    EXPECT_FALSE(ProbeUsesTLS(setting)) << setting;
    EXPECT_NE(PinnedCASchemeRefusal(setting), "") << setting;
  }
}

TEST(RefuseServerCA, EchoedAndNotifiedWhenManaged) {
  agentFiles local;
  // The error passed in is handed back unchanged, so a caller can report and return it in one
  // step. The echo through the runner is the side effect.
  EXPECT_EQ(local.svc.RefuseServerCA(Error("not the pinned one")).Message(), "not the pinned one");
  EXPECT_THAT(local.runner->commands(), ElementsAre("echo 'not the pinned one'"));
  EXPECT_THAT(local.client->notified(), IsEmpty());

  // False for opensource hands the recording client to the service, so the refusal now also goes
  // out as a notice.
  agentFiles managed("puppet.example.test", false);
  managed.svc.webtee.reset();  // its echo fails here; the notice is what counts
  EXPECT_EQ(managed.svc.RefuseServerCA(Error("not the pinned one")).Message(), "not the pinned one");
  ASSERT_EQ(managed.client->notified().size(), 1u);
  EXPECT_EQ(managed.client->notified()[0].Certname, kNode);
}

// Besides the content this pins the modes of the file and of both directories, which differ: 0771
// for the SSL directory, 0755 for certs and 0644 for ca.pem.
TEST(InstallCA, TheAgentsCAFileAndItsDirectories) {
  agentFiles a;
  auto ca = fenwarde::testing::MakeCA("Puppet CA");
  auto bundle = *certs::ParseCABundle(ca.certPem);
  ASSERT_FALSE(a.svc.InstallCA(bundle));
  fs::path file = a.ssl() / "certs" / "ca.pem";
  EXPECT_EQ(ReadFile(file), bundle.PEM());
  EXPECT_EQ(modeOf(file), 0644u);
  EXPECT_EQ(modeOf(a.ssl()), 0771u);
  EXPECT_EQ(modeOf(a.ssl() / "certs"), 0755u);
  // Read back through the service, so what was installed is also what later comparisons of the CA
  // will see.
  EXPECT_EQ(a.svc.CAFingerprint(), bundle.Fingerprint());
  // The same CA again: nothing rewritten.
  fs::permissions(file, fs::perms(0444));
  // The mode 0444 serves as a marker: writing the file again would bring back 0644, so finding it
  // unchanged shows that the second call left the file alone.
  EXPECT_FALSE(a.svc.InstallCA(bundle));
  EXPECT_EQ(modeOf(file), 0444u);
}

// ---------------------------------------------------------------------------
// The SSL directory before the first run.

TEST(InspectSSLDir, Table) {
  // Two separate CAs stand for a server before and after its CA was made anew. The rows enrol the
  // agent with the old one and vary what the server is said to have.
  auto ca = fenwarde::testing::MakeCA("Puppet CA: old");
  auto fresh = fenwarde::testing::MakeCA("Puppet CA: new");
  auto oldCA = *certs::ParseCABundle(ca.certPem), newCA = *certs::ParseCABundle(fresh.certPem);
  const std::string server = "puppet.example.test";
  // An empty serverCA means that the server's CA is not known. The pinned flag changes the wording
  // of a CA mismatch, not whether it is found. A differing server name counts as a problem when
  // the CA is unknown or differs, but not when the server's CA is the agent's own: OLD.example
  // with oldCA gives none.
  struct Case {
    const char* name;
    std::function<void(agentFiles&)> setup;
    std::optional<certs::CABundle> serverCA;
    bool pinned;
    std::vector<std::string> problems;
  } cases[] = {
      {"no directory", [](agentFiles&) {}, newCA, true, {}},
      {"enrolled with this server", [&](agentFiles& a) { a.enrol(ca); }, oldCA, false, {}},
      {"enrolled, the server's CA unknown", [&](agentFiles& a) { a.enrol(ca); }, std::nullopt, false, {}},
      {"a request only", [&](agentFiles& a) { a.dir.Write("ssl/certificate_requests/x.pem", "x"); }, newCA, true, {}},
      {"another key",
       [&](agentFiles& a) {
         a.enrol(ca);
         a.dir.Write("ssl/private_keys/" + std::string(kNode) + ".pem", fenwarde::testing::MakeCA("x").keyPem);
       },
       oldCA, false, {"the certificate of node1.example.test does not match its private key"}},
      {"no key",
       [&](agentFiles& a) {
         a.enrol(ca);
         fs::remove(a.ssl() / "private_keys" / (std::string(kNode) + ".pem"));
       },
       oldCA, false, {"the certificate of node1.example.test has no private key"}},
      {"the server has a fresh CA", [&](agentFiles& a) { a.enrol(ca); }, newCA, false,
       {"its CA (SHA-256 " + oldCA.Fingerprint() + ") is not the CA of puppet.example.test (SHA-256 " +
        newCA.Fingerprint() + ")"}},
      {"not the pinned CA", [&](agentFiles& a) { a.enrol(ca); }, newCA, true,
       {"its CA (SHA-256 " + oldCA.Fingerprint() + ") is not the pinned one (" + newCA.Fingerprint() + ")"}},
      {"issued for another server, CA unknown", [&](agentFiles& a) { a.enrol(ca, "old.example"); }, std::nullopt,
       false,
       {"the certificate of node1.example.test was issued for the Puppet server old.example (puppet.conf names it), "
        "not puppet.example.test"}},
      {"issued for another server with another CA", [&](agentFiles& a) { a.enrol(ca, "old.example"); }, newCA, true,
       {"the certificate of node1.example.test was issued for the Puppet server old.example (puppet.conf names it), "
        "not puppet.example.test",
        "its CA (SHA-256 " + oldCA.Fingerprint() + ") is not the pinned one (" + newCA.Fingerprint() + ")"}},
      // Another name for a server of the same CA (a compiler, an alias):
      // the certificate works there.
      {"another server of the same CA", [&](agentFiles& a) { a.enrol(ca, "OLD.example"); }, oldCA, false, {}},
      {"the same server in another case", [&](agentFiles& a) { a.enrol(ca, "PUPPET.example.test"); }, std::nullopt,
       false, {}},
  };
  for (const auto& c : cases) {
    // A new directory for each row, so files from one setup cannot affect the next.
    agentFiles a(server);
    c.setup(a);
    SSLDirState st = a.svc.InspectSSLDir(c.serverCA, c.pinned);
    // Compares the full list in order: where both apply, the server's name comes before the CA. An
    // unexpected extra problem fails the row too.
    EXPECT_EQ(st.problems, c.problems) << c.name;
  }

  // One of the table's situations again, this time without a pin, to check the other fields of the
  // state and the full message built from them.
  agentFiles moved(server);
  moved.enrol(ca, "old.example");
  SSLDirState st = moved.svc.InspectSSLDir(newCA, false);
  EXPECT_TRUE(st.exists);
  EXPECT_TRUE(st.hasCertificate);
  EXPECT_EQ(st.certname, kNode);
  EXPECT_EQ(st.configuredServer, "old.example");
  ASSERT_TRUE(st.ca);
  EXPECT_EQ(st.ca->Fingerprint(), oldCA.Fingerprint());
  EXPECT_EQ(moved.svc.CertificateFingerprint(),
            *certs::CertificateFingerprint(ReadFile(moved.ssl() / "certs" / (std::string(kNode) + ".pem"))));
  // The message joins the two problems with "; " and offers both ways on: enrolling afresh, or
  // keeping the directory with the server that puppet.conf names.
  EXPECT_EQ(moved.svc.SSLDirError(st).Message(),
            "the agent's SSL directory " + moved.ssl().string() +
                " cannot work with the Puppet server puppet.example.test: the certificate of node1.example.test was "
                "issued for the Puppet server old.example (puppet.conf names it), not puppet.example.test; its CA "
                "(SHA-256 " + oldCA.Fingerprint() + ") is not the CA of puppet.example.test (SHA-256 " +
                newCA.Fingerprint() +
                "). Nothing was installed and the directory is unchanged. To enrol this host afresh with "
                "puppet.example.test, run fenwarde-install again with --reenrol (the directory is moved aside, not "
                "deleted); to keep it with old.example, give --puppet-server old.example");
}

TEST(MoveSSLDirAside, KeptUnderTheTimeItWasMoved) {
  agentFiles a;
  // An empty path is a success that tells the caller that no directory was moved. It is returned
  // before the clock is fixed below.
  EXPECT_EQ(*a.svc.MoveSSLDirAside(), "") << "nothing to move";
  a.enrol(fenwarde::testing::MakeCA("CA"));
  // tm counts years from 1900 and months from 0, so tm_mon = 2 is March and shows as 03 in the
  // name 20260305T070809. mktime reads the fields as local time, and tm_isdst = -1 leaves daylight
  // saving to the library, so the expected name holds in whatever zone the test runs.
  std::tm when{};
  when.tm_year = 2026 - 1900;
  when.tm_mon = 2;
  when.tm_mday = 5;
  when.tm_hour = 7;
  when.tm_min = 8;
  when.tm_sec = 9;
  when.tm_isdst = -1;
  auto at = std::chrono::system_clock::from_time_t(std::mktime(&when));
  // Fixes the service's clock, which makes the directory's name predictable and lets the second
  // move fall in the same second.
  a.svc.seams.now = [at] { return at; };
  auto moved = a.svc.MoveSSLDirAside();
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(*moved, a.ssl().string() + ".replaced-20260305T070809");
  EXPECT_FALSE(fs::exists(a.ssl()));
  // The directory moved aside still holds the private key, so it ends up open to its owner alone.
  EXPECT_EQ(modeOf(*moved), 0700u);
  EXPECT_TRUE(fs::exists(fs::path(*moved) / "private_keys" / (std::string(kNode) + ".pem")));
  // Twice in the same second: the first stays as it is.
  a.enrol(fenwarde::testing::MakeCA("CA"));
  // The name is already taken, so a "-2" is added instead of replacing or merging with the first
  // directory.
  EXPECT_EQ(*a.svc.MoveSSLDirAside(), a.ssl().string() + ".replaced-20260305T070809-2");
  EXPECT_TRUE(fs::exists(*moved));
  EXPECT_FALSE(a.svc.HasCertificate());
}

// Another agent's SSL directory carried in: the agent's files with the
// agent's modes, the old directory left as it was, a symbolic link not
// followed, the previous agent stopped with its own program.
TEST(CarrySSLDir, TheAgentsFilesWithItsModes) {
  // The first part copies from an ordinary directory. The later parts cover a linked file, a
  // linked directory, a dry run and stopping the previous agent.
  agentFiles a;
  TempDir old;
  std::string node(kNode);
  old.Write("private_keys/" + node + ".pem", "KEY");
  old.Write("certs/" + node + ".pem", "CERT");
  old.Write("certs/ca.pem", "CA");
  old.Write("crl.pem", "CRL");
  // Another host's certificate in the same directory. The copy goes by this node's own file names
  // and does not take the whole directory.
  old.Write("certs/other.example.test.pem", "NOT MINE");
  // Differs from the 0640 expected after the copy, so the mode has to be set by the service and
  // not taken over from the source.
  fs::permissions(old.path() / "private_keys" / (node + ".pem"), fs::perms(0600));
  auto carried = a.svc.CarrySSLDir(old.path().string());
  ASSERT_TRUE(carried) << carried.error().Message();
  // The key, the certificate, the CA and the CRL. The source has no certificate request, and its
  // absence is not an error: the file is simply not created.
  EXPECT_EQ(carried->size(), 4u);
  EXPECT_EQ(ReadFile(a.ssl() / "private_keys" / (node + ".pem")), "KEY");
  EXPECT_EQ(modeOf(a.ssl() / "private_keys" / (node + ".pem")), 0640u);
  EXPECT_EQ(modeOf(a.ssl() / "certs" / (node + ".pem")), 0644u);
  EXPECT_EQ(modeOf(a.ssl() / "crl.pem"), 0644u);
  EXPECT_EQ(modeOf(a.ssl()), 0771u);
  EXPECT_EQ(modeOf(a.ssl() / "private_keys"), 0750u);
  EXPECT_FALSE(fs::exists(a.ssl() / "certs" / "other.example.test.pem"));
  EXPECT_FALSE(fs::exists(a.ssl() / "certificate_requests" / (node + ".pem")));
  EXPECT_EQ(ReadFile(old.path() / "private_keys" / (node + ".pem")), "KEY") << "the old one stays";

  // A link where the CA should be: refused, not followed.
  agentFiles b;
  TempDir linked;
  // The link's target is a readable file with real content, so a copy that followed the link would
  // succeed and ca.pem would appear in the new directory.
  linked.Write("secret", "ROOT ONLY");
  linked.Write("private_keys/" + node + ".pem", "KEY");
  fs::create_directories(linked.path() / "certs");
  fs::create_symlink(linked.path() / "secret", linked.path() / "certs" / "ca.pem");
  auto refused = b.svc.CarrySSLDir(linked.path().string());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("certs/ca.pem"));
  EXPECT_FALSE(fs::exists(b.ssl() / "certs" / "ca.pem"));
  // The same read before anything changes.
  EXPECT_THAT(CarryRefusal(linked.path().string(), node).Message(), HasSubstr("certs/ca.pem"));
  // The ordinary directory passes the same check, so a refusal comes from the links and not from
  // the layout.
  EXPECT_FALSE(CarryRefusal(old.path().string(), node));
  // A linked directory on the way: refused as well.
  agentFiles d;
  TempDir dirLinked, elsewhere;
  // Behind the linked directory the file itself is a regular one. Looking at the last part of the
  // path alone would accept it, so the directories on the way have to be checked too.
  elsewhere.Write(node + ".pem", "ROOT'S OWN KEY");
  fs::create_symlink(elsewhere.path(), dirLinked.path() / "private_keys");
  auto viaDir = d.svc.CarrySSLDir(dirLinked.path().string());
  ASSERT_FALSE(viaDir);
  EXPECT_THAT(viaDir.error().Message(), HasSubstr("private_keys/" + node + ".pem"));
  EXPECT_FALSE(fs::exists(d.ssl() / "private_keys" / (node + ".pem")));
  EXPECT_TRUE(CarryRefusal(dirLinked.path().string(), node));

  // A dry run records each copy, without content.
  agentFiles c;
  // With a plan set, the service records its steps in it instead of carrying them out, so not even
  // the SSL directory is created.
  c.svc.seams.plan = std::make_shared<plan::Plan>();
  ASSERT_TRUE(c.svc.CarrySSLDir(old.path().string()));
  EXPECT_FALSE(fs::exists(c.ssl()));
  std::string rendered = plan::Render(*c.svc.seams.plan);
  EXPECT_THAT(rendered, HasSubstr("copy " + (old.path() / "private_keys" / (node + ".pem")).string() + " to " +
                                  (c.ssl() / "private_keys" / (node + ".pem")).string() + ", mode 0640"));
  // "KEY" in capitals is the content of the source's key file, while the paths in the plan are
  // lower-case, so a match could only come from the content.
  EXPECT_THAT(rendered, Not(HasSubstr("KEY")));

  // The command starts with the program passed in, so the previous agent is stopped by its own
  // puppet. It is also the single command on this runner, which shows that the copy made earlier
  // ran none through it.
  EXPECT_FALSE(a.svc.StopPreviousAgent("/usr/bin/puppet"));
  EXPECT_THAT(a.runner->commands(), ElementsAre("/usr/bin/puppet resource service puppet ensure=stopped enable=false"));
}

}  // namespace
}  // namespace fenwarde::puppet
