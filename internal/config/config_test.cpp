#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fenwarde/settings.h"
#include "internal/core/env.h"
#include "tests/support/support.h"

namespace fenwarde::config {
namespace {

using O = std::optional<std::string>;

TEST(Binder, PrecedenceAndBooleans) {
  struct Case {
    const char* name;
    std::string key;
    Flag flag;
    bool bindFlag;
    std::vector<std::pair<std::string, O>> envs;
    std::string wantText;
    bool wantBool;
  } cases[] = {
      {"flag wins over env", "certname", {true, "flag.example", ""}, true, {{"CERTNAME", "env.example"}},
       "flag.example", false},
      {"env wins over default", "puppet-server", {false, "", std::string(settings::kDefaultPuppetServer)}, true,
       {{"PUPPET_SERVER", "mine.example"}}, "mine.example", false},
      {"automatic name before explicit", "puppet-server", {false, "", ""}, true,
       {{"PUPPET-SERVER", "dash.example"}, {"PUPPET_SERVER", "under.example"}}, "dash.example", false},
      {"empty env counts as unset", "puppet-server", {false, "", ""}, true, {{"PUPPET_SERVER", ""}},
       std::string(settings::kDefaultPuppetServer), false},
      {"default before absent flag default", "puppet-server", {false, "", "flagdefault.example"}, true, {},
       std::string(settings::kDefaultPuppetServer), false},
      {"absent flag default last", "certname", {false, "", "fromflagdefault"}, true, {{"CERTNAME", O()}},
       "fromflagdefault", false},
      {"nothing at all", "security-exporter-url", {}, false, {{"SECURITY-EXPORTER-URL", O()}}, "", false},
      {"DEBUG=T", "debug", {false, "", "false"}, true, {{"DEBUG", "T"}}, "T", true},
      {"DEBUG=yes", "debug", {false, "", "false"}, true, {{"DEBUG", "yes"}}, "yes", false},
      {"DEBUG=True", "debug", {false, "", "false"}, true, {{"DEBUG", "True"}}, "True", true},
      {"DEBUG=1", "debug", {false, "", "false"}, true, {{"DEBUG", "1"}}, "1", true},
      {"DEBUG=tRUE", "debug", {false, "", "false"}, true, {{"DEBUG", "tRUE"}}, "tRUE", false},
      {"--debug=false over DEBUG=1", "debug", {true, "false", "false"}, true, {{"DEBUG", "1"}}, "false", false},
      {"--debug", "debug", {true, "true", "false"}, true, {}, "true", true},
      {"hyphenated env name", "no-reboot", {}, false, {{"NO-REBOOT", "true"}}, "true", true},
  };
  for (const auto& c : cases) {
    ResetBinderForTesting();
    std::vector<std::unique_ptr<env::Scoped>> scoped;
    scoped.push_back(std::make_unique<env::Scoped>("PUPPET-SERVER", O()));
    scoped.push_back(std::make_unique<env::Scoped>("PUPPET_SERVER", O()));
    scoped.push_back(std::make_unique<env::Scoped>("DEBUG", O()));
    for (const auto& [name, value] : c.envs) scoped.push_back(std::make_unique<env::Scoped>(name, value));
    if (c.bindFlag) GetBinder().BindFlag(c.key, &c.flag);
    EXPECT_EQ(GetBinder().GetString(c.key), c.wantText) << c.name;
    EXPECT_EQ(GetBinder().GetBool(c.key), c.wantBool) << c.name;
  }
  ResetBinderForTesting();
}

TEST(Load, ReadsGettersAndMarker) {
  ResetBinderForTesting();
  testing::TempDir dir;
  env::Scoped cn("CERTNAME", "node1.acme.lan");
  env::Scoped srv("PUPPET_SERVER", O());
  env::Scoped srv2("PUPPET-SERVER", O());
  Config c = Load((dir.path() / "marker").string());
  EXPECT_EQ(c.Certname, "node1.acme.lan");
  EXPECT_EQ(c.OpenvoxServer, settings::kDefaultPuppetServer);
  EXPECT_FALSE(c.Opensource);
  // A directory in the marker's place counts.
  std::filesystem::create_directory(dir.path() / "marker");
  EXPECT_TRUE(Load((dir.path() / "marker").string()).Opensource);
  ResetBinderForTesting();
}

TEST(OpensourceMode, WriteTwiceRemoveAndFailures) {
  testing::TempDir dir;
  std::string marker = (dir.path() / "etc/kestova/opensource-mode").string();
  ::umask(022);
  ASSERT_FALSE(SetOpensourceMode(true, marker));
  ASSERT_FALSE(SetOpensourceMode(true, marker));
  EXPECT_EQ(testing::ReadFile(marker), "This node was set up without an Kestova token.\n");
  EXPECT_EQ(testing::ReadFile(marker).size(), 47u);
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir.path() / "etc/kestova").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  EXPECT_FALSE(SetOpensourceMode(false, marker));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(SetOpensourceMode(false, marker)) << "a missing marker is fine";

  // A directory at the marker's path counts as the marker; leaving the
  // opensource mode removes it too.
  dir.Write("etc/kestova/opensource-mode/stray", "x");
  ASSERT_TRUE(Load(marker).Opensource);
  EXPECT_FALSE(SetOpensourceMode(false, marker));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(Load(marker).Opensource);

  // The marker's directory is a regular file: the directory step fails.
  dir.Write("blocked/kestova", "x");
  Error e = SetOpensourceMode(true, (dir.path() / "blocked/kestova/opensource-mode").string());
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("mkdir"), std::string::npos) << e.Message();
  EXPECT_EQ(testing::ReadFile(dir.path() / "blocked/kestova"), "x");
}

// After its last use the token's bytes are gone, but the install stays a
// managed one.
TEST(InstallToken, WipedButStillPresent) {
  SetInstallToken(std::string("tok-S3cret-value-longer-than-small-strings"));
  const char* bytes = InstallToken()->data();
  std::size_t size = InstallToken()->size();
  WipeInstallToken();
  ASSERT_TRUE(InstallToken().has_value());
  EXPECT_EQ(*InstallToken(), "");
  EXPECT_EQ(InstallToken()->data(), bytes) << "the same buffer, overwritten in place";
  EXPECT_EQ(std::string(bytes, size), std::string(size, '\0'));
  SetInstallToken(std::nullopt);
  WipeInstallToken();
  EXPECT_FALSE(InstallToken().has_value());
}

// Every way out of a run wipes both secrets; what is set stays set.
TEST(InstallToken, BothSecretsWipedOnReturn) {
  SetInstallToken(std::string("tok-S3cret-value-longer-than-small-strings"));
  SetChallengePassword(std::string("a challenge password longer than small strings"));
  const char* token = InstallToken()->data();
  const char* password = ChallengePassword()->data();
  std::size_t tokenSize = InstallToken()->size(), passwordSize = ChallengePassword()->size();
  {
    WipeSecretsOnReturn wipe;
    EXPECT_EQ(InstallToken()->size(), tokenSize) << "not before the scope ends";
  }
  ASSERT_TRUE(InstallToken().has_value());
  ASSERT_TRUE(ChallengePassword().has_value());
  EXPECT_EQ(std::string(token, tokenSize), std::string(tokenSize, '\0'));
  EXPECT_EQ(std::string(password, passwordSize), std::string(passwordSize, '\0'));
  SetInstallToken(std::nullopt);
  SetChallengePassword(std::nullopt);
  WipeSecrets();  // nothing set: nothing to do
  EXPECT_FALSE(InstallToken().has_value());
  EXPECT_FALSE(ChallengePassword().has_value());
}

}  // namespace
}  // namespace fenwarde::config
