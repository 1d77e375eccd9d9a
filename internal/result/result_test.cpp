/*
 * Tests the JSON encoding, the file writing, the ranking of outcomes and the step list of the run
 * result. Most tests build their own RunResult, with Full supplying one that has nearly every
 * field set, and read the encoded text back through the JSON parser. Only the Steps test uses the
 * process-wide record, so it resets that record before and after itself.
 */
#include "internal/result/result.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/support/support.h"

namespace fenwarde::result {
namespace {

// Leaves error and previousAgent unset, and the second step without a duration, so the same record
// also shows nulls beside real values.
RunResult Full() {
  RunResult r;
  r.outcome = "enrolled";
  r.exitStatus = 0;
  r.mode = "managed";
  r.version = "v1.11.3";
  r.certname = "node1.acme.test";
  r.server = "puppet.acme.test";
  r.port = 8140;
  r.servers = std::vector<std::string>{"down.acme.test:8140", "puppet.acme.test:8140"};
  r.caServer = "ca.acme.test";
  r.caPort = 8141;
  r.proxy = "http://proxy.acme.test:3128";
  r.environmentRequested = "production";
  r.environmentPlaced = "production";
  r.agentPackage = "openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb";
  r.agentSHA256 = std::string(64, 'a');
  r.agentInstalled = true;
  r.agentVersion = "8.28.1-1+ubuntu22.04";
  r.agentUpgraded = true;
  r.caSHA256 = "AB:CD";
  r.certificateSHA256 = "EF:01";
  r.pendingChanges = 3;
  r.steps = {{"Verifying Token", "ok", 120}, {"Running Openvox", "skipped", std::nullopt}};
  r.installLog = "/var/log/fenwarde-install.log";
  return r;
}

TEST(Result, EncodesEveryMemberInOrder) {
  std::string text = Encode(Full());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The first line feed is also the last character, so there is none inside the object.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
  // Parsed as ordered_json because plain json sorts its keys, which would hide a change of order.
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // Compares the whole list, so a member added to Encode has to be added here at the same
  // position.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "outcome", "exit_status", "mode", "dry_run", "version", "certname",
                                            "server", "port", "servers", "ca_server", "ca_port", "proxy",
                                            "environment", "agent", "ca_sha256",
                                            "certificate_sha256", "pending_changes", "steps", "error",
                                            "install_log"}));
  EXPECT_EQ(j["schema"], 1);
  EXPECT_EQ(j["port"], 8140);
  // Two plain strings in braces make an array; the braces on the next checks make objects because
  // each element there is a pair that starts with a string.
  EXPECT_EQ(j["servers"], (nlohmann::ordered_json{"down.acme.test:8140", "puppet.acme.test:8140"}));
  EXPECT_EQ(j["ca_port"], 8141);
  EXPECT_EQ(j["environment"], (nlohmann::ordered_json{{"requested", "production"}, {"placed", "production"}}));
  EXPECT_EQ(j["agent"]["installed"], true);
  std::vector<std::string> agentKeys;
  for (auto& [k, v] : j["agent"].items()) agentKeys.push_back(k);
  EXPECT_EQ(agentKeys, (std::vector<std::string>{"package", "sha256", "installed", "version", "upgraded", "previous"}));
  EXPECT_EQ(j["agent"]["version"], "8.28.1-1+ubuntu22.04");
  EXPECT_EQ(j["agent"]["upgraded"], true);
  EXPECT_EQ(j["pending_changes"], 3);
  EXPECT_EQ(j["steps"][0], (nlohmann::ordered_json{{"name", "Verifying Token"}, {"result", "ok"}, {"ms", 120}}));
  EXPECT_TRUE(j["steps"][1]["ms"].is_null());
  EXPECT_TRUE(j["error"].is_null());
}

// Sets only a few fields, so the rest show their defaults: unset optionals become null, while the
// booleans stay false and the steps an empty array.
TEST(Result, WhatTheRunDidNotLearnIsNull) {
  RunResult r;
  r.outcome = "refused";
  r.exitStatus = 1;
  r.mode = "opensource";
  r.error = "bad \xff byte";  // not UTF-8: replaced, not refused
  auto j = nlohmann::json::parse(Encode(r));
  for (const char* k : {"certname", "server", "port", "servers", "ca_server", "ca_port", "proxy", "ca_sha256", "certificate_sha256", "pending_changes",
                        "install_log"}) {
    EXPECT_TRUE(j[k].is_null()) << k;
  }
  EXPECT_TRUE(j["environment"]["requested"].is_null());
  EXPECT_TRUE(j["agent"]["package"].is_null());
  EXPECT_EQ(j["agent"]["installed"], false);
  EXPECT_TRUE(j["agent"]["version"].is_null());
  EXPECT_EQ(j["agent"]["upgraded"], false);
  EXPECT_TRUE(j["agent"]["previous"].is_null());
  EXPECT_EQ(j["steps"], nlohmann::json::array());
  // The single byte FF has become EF BF BD, the UTF-8 form of U+FFFD, and the text around it is
  // unchanged.
  EXPECT_EQ(j["error"], "bad \xef\xbf\xbd byte");
}

TEST(Result, ThePreviousAgent) {
  RunResult r;
  // The initializer stops before kept, which takes its default, false.
  r.previousAgent = PreviousAgent{"puppet-agent", "7.23.0-1+deb12u1", "distribution", "node5.acme.test", std::nullopt};
  auto j = nlohmann::ordered_json::parse(Encode(r));
  // Comparing the dumped text checks the order of the members as well as their values.
  EXPECT_EQ(j["agent"]["previous"].dump(),
            R"({"package":"puppet-agent","version":"7.23.0-1+deb12u1","layout":"distribution","certname":)"
            R"("node5.acme.test","certificate_sha256":null,"kept":false})");
}

// The unqualified WriteFile is the function under test; testing::WriteFile only prepares files for
// it.
TEST(Result, WritesAtomicallyForRootOnly) {
  testing::TempDir dir;
  auto path = dir.path() / "result.json";
  // An existing file's looser mode is not kept, and the umask does not matter.
  testing::WriteFile(path, "old");
  ::chmod(path.c_str(), 0644);
  // With a umask of 0 no permission bits are masked off, so the 0600 found below must come from
  // WriteFile itself.
  mode_t old = ::umask(0);
  Error err = WriteFile(path.string(), Full());
  ::umask(old);
  ASSERT_FALSE(err) << err.Message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 drops the file type from st_mode and keeps the permission, set-id and sticky
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(testing::ReadFile(path), Encode(Full()));
  // Counted before the link and its target are created, so result.json is the one entry expected.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) ++entries, (void)e;
  EXPECT_EQ(entries, 1) << "no temporary file left";

  // A symbolic link at the final name is replaced, its target left alone.
  auto target = dir.path() / "target";
  testing::WriteFile(target, "keep");
  auto link = dir.path() / "link.json";
  std::filesystem::create_symlink(target, link);
  ASSERT_FALSE(WriteFile(link.string(), Full()));
  // rename acts on the link itself, so the name now holds a regular file and the target keeps its
  // text.
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(testing::ReadFile(target), "keep");

  // The temporary file cannot be created in a missing directory, yet the message names the path
  // the caller gave, not the temporary one.
  Error missing = WriteFile((dir.path() / "no/such/dir/r.json").string(), Full());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Message(), "open " + (dir.path() / "no/such/dir/r.json").string() + ": no such file or directory");
}

TEST(Result, Classify) {
  // Several rows set more than one condition to pin the precedence: 130 (128 + 2) wins over
  // refused, awaiting wins over failed, and "disabled" wins over a dry run. The flow text is a
  // std::string inside the row, so the view Classify returns from it is still valid when compared.
  struct Case {
    const char* name;
    bool refused, failed, awaiting;
    int status;
    std::string flow;
    bool dry;
    std::string_view want;
  } cases[] = {
      {"refused", true, true, false, 1, "", false, kRefused},
      {"interrupted", false, true, false, 130, "", false, kInterrupted},
      {"interrupted while awaiting", false, true, true, 143, "", false, kInterrupted},
      {"interrupted while refusing", true, true, false, 130, "", false, kInterrupted},
      {"awaiting signature", false, true, true, 1, "", false, kAwaitingSignature},
      {"failed", false, true, false, 1, "", false, kFailed},
      {"failed dry run", false, true, false, 1, "", true, kFailed},
      {"declined", false, false, false, 0, "declined", false, kDeclined},
      {"disabled", false, false, false, 0, "disabled", true, kDisabled},
      {"planned", false, false, false, 0, "", true, kPlanned},
      {"enrolled", false, false, false, 0, "", false, kEnrolled},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Classify(c.refused, c.failed, c.awaiting, c.status, c.flow, c.dry), c.want) << c.name;
  }
}

TEST(Result, Steps) {
  // The record outlives a single test in the process, so it is cleared first and again at the end.
  ResetForTesting();
  DeclareSteps({"Checking Compatibility", "Installing Openvox"});
  StepEnded("Checking Compatibility", true, 7);
  // This name was not declared, so it is appended as a third step after the two declared ones.
  StepEnded("Extra", false, 1);
  // Snapshot returns a copy, which the later reset does not affect.
  auto steps = Snapshot().steps;
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].result, "ok");
  EXPECT_EQ(steps[0].ms, 7);
  // Declared but never ended, so it keeps the result and the missing duration that DeclareSteps
  // gave it.
  EXPECT_EQ(steps[1].result, "skipped");
  EXPECT_EQ(steps[1].ms, std::nullopt);
  EXPECT_EQ(steps[2].name, "Extra");
  EXPECT_EQ(steps[2].result, "failed");
  ResetForTesting();
}

}  // namespace
}  // namespace fenwarde::result
