/*
 * Feeds literal bodies, names and YAML reports to the decoders, escapers and report functions and
 * compares the resulting records, strings or error messages. Most of it is table-driven. Where a
 * row has an err text, an empty one means the call must succeed, and any other is the exact
 * message expected; in the tables that use it, "*" accepts any error, because the wording then
 * comes from the parser. SCOPED_TRACE puts the row's name into a failure, as all rows of a table
 * share the same assertion lines.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/kestova/decode.h"
#include "internal/kestova/report.h"

namespace fenwarde::api {
namespace {

// The data object and data array rows carry a valid error_text and still fail: data is read before
// error_text, and one mistyped member discards the whole envelope. The second value row holds two
// well-formed objects, so it fails only because this decoder accepts nothing but white space after
// the first.
TEST(DecodeTextEnvelope, Table) {
  struct Case {
    std::string name, body;
    // On success the empty strings are asserted too, so the null rows really check the default
    // values. In rows with an err the other expectations are not looked at.
    std::string errorText, resolution, data, err;
  } cases[] = {
      {"full envelope", R"({"status":400,"success":false,"data":"x","message":"m","resolution":"r","error_text":"bad"})",
       "bad", "r", "x", ""},
      {"unknown members ignored", R"({"error_text":"bad","extra":{"a":[1,2]}})", "bad", "", "", ""},
      {"nulls give zero values", R"({"error_text":null,"data":null,"status":null})", "", "", "", ""},
      {"top-level null", "null", "", "", "", ""},
      {"white space around", " \n{\"error_text\":\"e\"}\n ", "e", "", "", ""},
      {"data object", R"({"data":{"a":1},"error_text":"bad"})", "", "", "",
       "json: cannot unmarshal object into field \"data\" of type string"},
      {"data array", R"({"data":[1],"error_text":"bad"})", "", "", "",
       "json: cannot unmarshal array into field \"data\" of type string"},
      {"status as text", R"({"status":"400"})", "", "", "", "json: cannot unmarshal string into field \"status\" of type int64"},
      {"status fractional", R"({"status":4.5})", "", "", "", "json: cannot unmarshal number 4.5 into field \"status\" of type int64"},
      {"success as text", R"({"success":"true"})", "", "", "", "json: cannot unmarshal string into field \"success\" of type bool"},
      {"array at top", "[]", "", "", "", "json: cannot unmarshal array into value of type KestovaAPIResponse[string]"},
      {"empty body", "", "", "", "", "unexpected end of JSON input"},
      {"second value", R"({"error_text":"a"} {})", "", "", "", "*"},
      {"not JSON", "<html>oops</html>", "", "", "", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeTextEnvelope(c.body);
    if (c.err.empty()) {
      // ASSERT and not EXPECT, since the lines below dereference the result. It leaves the whole
      // test, so later rows do not run after such a failure.
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->ErrorText, c.errorText);
      EXPECT_EQ(r->Resolution, c.resolution);
      EXPECT_EQ(r->Data, c.data);
    } else {
      ASSERT_FALSE(r.has_value());
      if (c.err != "*") {
        EXPECT_EQ(r.error().Message(), c.err);
      }
    }
  }
}

TEST(DecodeServiceWindow, Table) {
  // Two adjacent raw literals that the compiler joins into one JSON text; the break falls between
  // two members of data.
  auto full = decodeServiceWindowResponse(
      R"({"data":{"is_window_open":true,"does_window_exist":true,"window_type":"automatic","timezone":"Europe/Oslo",)"
      R"("next_window_local_start_time":"2024-05-01T22:00:00","linux":{"fenwarde_tag":"prod-1","needs_reboot":true}}})");
  ASSERT_TRUE(full.has_value()) << full.error().Message();
  EXPECT_TRUE(full->Data.IsWindowOpen);
  EXPECT_TRUE(full->Data.DoesWindowExist);
  EXPECT_EQ(full->Data.WindowType, "automatic");
  EXPECT_EQ(full->Data.Timezone, "Europe/Oslo");
  EXPECT_EQ(full->Data.NextWindowLocalStartTime, "2024-05-01T22:00:00");
  // Must hold before the optional is dereferenced in the next lines.
  ASSERT_TRUE(full->Data.Linux.has_value());
  EXPECT_EQ(full->Data.Linux->FenwardeTag, "prod-1");
  EXPECT_TRUE(full->Data.Linux->NeedsReboot);
  // Runs the decoded record through the sanitiser as well: the type is "automatic" and the hyphen
  // in "prod-1" becomes an underscore.
  EXPECT_EQ(full->Data.PuppetEnvironment(), "prod_1");

  // An empty data object is a valid window with every member at its default. Without a type and a
  // linux record it names no environment.
  auto empty = decodeServiceWindowResponse(R"({"data":{}})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->Data.IsWindowOpen);
  EXPECT_FALSE(empty->Data.DoesWindowExist);
  EXPECT_FALSE(empty->Data.Linux.has_value());
  EXPECT_EQ(empty->Data.PuppetEnvironment(), "");

  // An explicit null counts as missing, so the optional stays empty; an empty object in its place
  // would make it present.
  auto nullLinux = decodeServiceWindowResponse(R"({"data":{"linux":null}})");
  ASSERT_TRUE(nullLinux.has_value());
  EXPECT_FALSE(nullLinux->Data.Linux.has_value());

  // Values are not converted: the number 1 is refused as a flag. The messages name only the
  // innermost member, "linux" and not a path such as "data.linux", together with the record type
  // it should have decoded into.
  struct Bad {
    std::string name, body, err;
  } bad[] = {
      {"second JSON value", R"({"data":{}} {"data":{}})", "*"},
      {"trailing garbage", R"({"data":{}}x)", "*"},
      {"linux as text", R"({"data":{"linux":"yes"}})",
       "json: cannot unmarshal string into field \"linux\" of type LinuxWindowDetails"},
      {"flag as number", R"({"data":{"is_window_open":1}})",
       "json: cannot unmarshal number 1 into field \"is_window_open\" of type bool"},
      {"data as array", R"({"data":[]})", "json: cannot unmarshal array into field \"data\" of type ServiceWindow"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto r = decodeServiceWindowResponse(c.body);
    ASSERT_FALSE(r.has_value());
    if (c.err != "*") {
        EXPECT_EQ(r.error().Message(), c.err);
      }
  }
}

TEST(DecodeFirstValue, SettingsAndEnvironmentIgnoreWhatFollows) {
  // A second object and then plain junk follow the answer. The strict decoders would refuse
  // either; here the first value alone decides the result.
  auto s = decodeCustomerSettingsEnvelope(
      R"({"data":{"customer_id":"acme","fenwarde":{"prometheus_url":"https://p","puppetserver_url":"https://s"}}})"
      "\n{\"more\":true} trailing junk");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->Data.CustomerID, "acme");
  ASSERT_TRUE(s->Data.Fenwarde.has_value());
  EXPECT_EQ(s->Data.Fenwarde->PrometheusURL, "https://p");
  EXPECT_EQ(s->Data.Fenwarde->PuppetserverURL, "https://s");

  auto noFenwarde = decodeCustomerSettingsEnvelope(R"({"data":{"customer_id":"acme"}})");
  ASSERT_TRUE(noFenwarde.has_value());
  EXPECT_FALSE(noFenwarde->Data.Fenwarde.has_value());

  // The junk touches the closing brace, which shows that no white space is needed to end the first
  // value.
  auto e = decodeServerEnvironmentEnvelope(R"({"data":{"certname":"n1","environment":"feature/x y"}}garbage)");
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  // The decoder hands over the environment as sent, slash and space included; sanitising is a
  // separate step that it does not take.
  EXPECT_EQ(e->Data.Environment, "feature/x y");
  EXPECT_EQ(e->Data.Certname, "n1");

  // A blank body is an error here too, but with "EOF", where the strict decoders say "unexpected
  // end of JSON input".
  auto empty = decodeServerEnvironmentEnvelope("  ");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "EOF");
  auto mistyped = decodeServerEnvironmentEnvelope(R"({"data":{"environment":42}})");
  ASSERT_FALSE(mistyped.has_value());
  EXPECT_EQ(mistyped.error().Message(), "json: cannot unmarshal number 42 into field \"environment\" of type string");
}

TEST(PuppetEnvironment, Table) {
  // Takes an optional tag so that a window without a linux record can be told from one whose tag
  // is empty. Both give "", the first by the early return and the second by sanitising an empty
  // string.
  auto window = [](std::string type, std::optional<std::string> tag) {
    ServiceWindow w;
    w.WindowType = std::move(type);
    // Filled by position: the first value has to be the tag and the second the reboot flag, so
    // reordering the fields of the struct would break this line.
    if (tag) w.Linux = LinuxWindowDetails{*tag, false};
    return w;
  };
  struct Case {
    std::string name;
    ServiceWindow w;
    std::string want;
  } cases[] = {
      {"automatic with tag", window("automatic", "production"), "production"},
      {"hyphen dot space", window("automatic", "a-b.c d"), "a_b_c_d"},
      {"empty tag", window("automatic", ""), ""},
      {"letter case of the type counts", window("Automatic", "prod"), ""},
      {"manual window", window("manual", "prod"), ""},
      {"no linux record", window("automatic", std::nullopt), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.w.PuppetEnvironment(), c.want);
    // The free function has to agree with the method for every row; it adds only the null check
    // tested after the loop.
    EXPECT_EQ(PuppetEnvironment(&c.w), c.want);
  }
  EXPECT_EQ(PuppetEnvironment(nullptr), "");
}

TEST(SanitizePuppetEnvironment, Table) {
  // The truncated row ends with the first two bytes of a three-byte character; each counts as
  // invalid and gives its own underscore, while the complete four-byte character gives one. The
  // literal "\xfe" "b" is split because b is a hex digit and would otherwise be read as part of
  // the escape.
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"kept", "Prod_42", "Prod_42"},
      {"punctuation", "a-b.c/d e", "a_b_c_d_e"},
      {"two-byte character", "caf\xc3\xa9", "caf_"},
      {"four-byte character", "x\xf0\x9f\x98\x80y", "x_y"},
      {"invalid bytes each", "a\xff\xfe" "b", "a__b"},
      {"truncated sequence", "a\xe2\x82", "a__"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitizePuppetEnvironment(c.in), c.want);
  }
}

TEST(Escaping, QueryAndPathSegment) {
  // The same input goes through both escapers to show where they differ: a space is "+" in a query
  // and "%20" in a segment, and "=", "&" and "+" are escaped only in the query. A percent sign is
  // always escaped, so "%2F" becomes "%252F" and is not taken as already encoded. In "../a/%2F"
  // the dots stay, because the segment is not exactly "..".
  struct Case {
    std::string name, in, query, segment;
  } cases[] = {
      {"host name", "node1.acme.example.com", "node1.acme.example.com", "node1.acme.example.com"},
      {"unreserved", "a-b_c.d~e", "a-b_c.d~e", "a-b_c.d~e"},
      {"space", "a b", "a+b", "a%20b"},
      {"query and fragment", "x?y=1#z", "x%3Fy%3D1%23z", "x%3Fy=1%23z"},
      {"slash and percent", "../a/%2F", "..%2Fa%2F%252F", "..%2Fa%2F%252F"},
      {"ampersand plus", "a&b+c", "a%26b%2Bc", "a&b+c"},
      {"control and tab", "a\tb\n", "a%09b%0A", "a%09b%0A"},
      {"non-ASCII", "\xc3\xbc", "%C3%BC", "%C3%BC"},
      {"dot segment", "..", "..", "%2E%2E"},
      {"single dot", ".", ".", "%2E"},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(queryEscape(c.in), c.query);
    EXPECT_EQ(escapePathSegment(c.in), c.segment);
  }
}

TEST(CloseWindowBody, GoQuoting) {
  // The inputs are ordinary literals with real control characters, while most expectations are raw
  // ones, where \n is a backslash and a letter. The printable "ü" stays as UTF-8, whereas U+200B,
  // the control characters and the invalid byte come out as escapes.
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"plain", "done for today", R"({"comments": "done for today"})"},
      {"quote and backslash", "say \"hi\" \\o/", R"({"comments": "say \"hi\" \\o/"})"},
      {"line feed and tab", "a\nb\tc", R"({"comments": "a\nb\tc"})"},
      {"other control and DEL", std::string("\x01\x7f", 2), R"({"comments": "\x01\x7f"})"},
      {"non-ASCII letters", "Wartung \xc3\xbc" "berall", "{\"comments\": \"Wartung \xc3\xbc" "berall\"}"},
      {"invalid byte", "a\xff", R"({"comments": "a\xff"})"},
      {"non-printable rune", "\xe2\x80\x8b", R"({"comments": "\u200b"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(closeWindowBody(c.in), c.want);
  }
}

TEST(LastRunReport, ParseTable) {
  // The keys time and status occur again inside logs, resource_statuses and events with other
  // values, such as the event's noop. The row expects the top-level ones, so a reader that
  // searched at any depth would fail. The root also carries a Ruby tag and must still be read as a
  // mapping.
  const std::string agentReport = R"(--- !ruby/object:Puppet::Transaction::Report
host: node1.acme.example.com
time: '2024-05-01T10:11:12.345678901+00:00'
configuration_version: 1714558272
transaction_uuid: 6f0c1d1e-5a2b-4c3d-9e8f-0a1b2c3d4e5f
report_format: 12
puppet_version: 8.6.0
status: changed
transaction_completed: true
noop: true
noop_pending: true
environment: production
logs:
- level: notice
  message: Applied catalog in 0.02 seconds
  source: Puppet
  tags:
  - notice
  time: '2024-05-01T10:11:13.000000000+00:00'
  file:
  line:
metrics:
  resources:
    name: resources
    label: Resources
    values:
    - - total
      - Total
      - 7
resource_statuses:
  File[/etc/motd]:
    title: "/etc/motd"
    file: "/etc/puppetlabs/code/environments/production/manifests/site.pp"
    line: 2
    resource: File[/etc/motd]
    resource_type: File
    containment_path:
    - Stage[main]
    - Main
    - File[/etc/motd]
    evaluation_time: 0.001
    tags:
    - file
    time: '2024-05-01T10:11:12.900000000+00:00'
    failed: false
    changed: true
    out_of_sync: true
    skipped: false
    change_count: 1
    out_of_sync_count: 1
    events:
    - !ruby/object:Puppet::Transaction::Event
      audited: false
      property: content
      status: noop
cached_catalog_status: not_used
)";
  struct Case {
    std::string name, yaml, time, status;
    bool completed;
    std::string err;
  } cases[] = {
      {"agent report", agentReport, "2024-05-01T10:11:12.345678901+00:00", "changed", true, ""},
      {"empty file", "", "", "", false, ""},
      {"only a document marker", "---\n", "", "", false, ""},
      {"unquoted date-time kept as text", "time: 2024-05-01 10:11:12 +0000\nstatus: failed\n",
       "2024-05-01 10:11:12 +0000", "failed", false, ""},
      {"nulls", "time: ~\nstatus: null\ntransaction_completed:\n", "", "", false, ""},
      {"false", "transaction_completed: false\n", "", "", false, ""},
      {"transaction_completed as text", "transaction_completed: \"true\"\n", "", "", false,
       "yaml: line 1: cannot unmarshal !!str `true` into bool"},
      {"transaction_completed a word", "transaction_completed: maybe\n", "", "", false,
       "yaml: line 1: cannot unmarshal !!str `maybe` into bool"},
      {"status a mapping", "status:\n  a: b\n", "", "", false, "yaml: line 2: cannot unmarshal !!map into string"},
      {"not a mapping", "- a\n- b\n", "", "", false, "yaml: line 1: cannot unmarshal !!seq into the last run report"},
      {"broken YAML", "time: [unclosed\n", "", "", false, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PuppetLastRunReport r;
    r.IsLastRunYamlFileNotPresent = true;
    Error e = parsePuppetLastRunReport(c.yaml, r);
    if (c.err.empty()) {
      // An Error tests true when it holds a failure, so success is the false case.
      ASSERT_FALSE(e) << e.Message();
      EXPECT_EQ(r.Time, c.time);
      EXPECT_EQ(r.Status, c.status);
      EXPECT_EQ(r.TransactionCompleted, c.completed);
    } else {
      ASSERT_TRUE(e);
      if (c.err != "*") {
        EXPECT_EQ(e.Message(), c.err);
      }
    }
  }
}

TEST(LastRunReport, RunFindings) {
  // A no-op run as the agent writes it: two resources with changes left
  // alone (one of them with two properties), one changed despite no-op, one
  // in sync.
  const std::string noopRun = R"(--- !ruby/object:Puppet::Transaction::Report
host: node1.example.test
status: changed
noop: true
noop_pending: true
environment: production
resource_statuses:
  File[/a]:
    events:
    - status: noop
      property: ensure
  File[/b]:
    events:
    - status: noop
      property: mode
    - status: noop
      property: owner
  File[/c]:
    events:
    - status: success
  Schedule[daily]:
    events: []
)";
  // In the odd entries row A is a number, the events of B are text and the first event of C is
  // text; these are passed over and the second event of C makes the one pending resource. The
  // leniency ends at the top: a sequence as resource_statuses fails, while a null there counts as
  // nothing.
  struct Case {
    std::string name, yaml, environment, status;
    bool noopPending;
    long pending, changed;
    std::string err;
  } cases[] = {
      {"no-op run", noopRun, "production", "changed", true, 2, 1, ""},
      {"empty file", "", "", "", false, 0, 0, ""},
      {"nothing pending", "environment: master\nstatus: unchanged\nnoop_pending: false\nresource_statuses: {}\n",
       "master", "unchanged", false, 0, 0, ""},
      {"failed event is neither",
       "status: failed\nresource_statuses:\n  Exec[x]:\n    events:\n    - status: failure\n", "", "failed", false,
       0, 0, ""},
      {"odd entries skipped",
       "resource_statuses:\n  A: 1\n  B:\n    events: x\n  C:\n    events:\n    - noop\n    - status: noop\n", "",
       "", false, 1, 0, ""},
      {"nulls", "environment: ~\nresource_statuses:\n", "", "", false, 0, 0, ""},
      {"environment a sequence", "environment: [a]\n", "", "", false, 0, 0,
       "yaml: line 1: cannot unmarshal !!seq into string"},
      {"noop_pending a word", "noop_pending: perhaps\n", "", "", false, 0, 0,
       "yaml: line 1: cannot unmarshal !!str `perhaps` into bool"},
      {"resource_statuses a sequence", "resource_statuses: [a]\n", "", "", false, 0, 0,
       "yaml: line 1: cannot unmarshal !!seq into resource_statuses"},
      {"not a mapping", "just text\n", "", "", false, 0, 0,
       "yaml: line 1: cannot unmarshal !!str `just text` into the last run report"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunFindings f;
    Error e = parseRunFindings(c.yaml, f);
    if (c.err.empty()) {
      ASSERT_FALSE(e) << e.Message();
      EXPECT_EQ(f.Environment, c.environment);
      EXPECT_EQ(f.Status, c.status);
      EXPECT_EQ(f.NoopPending, c.noopPending);
      EXPECT_EQ(f.PendingChanges, c.pending);
      EXPECT_EQ(f.ChangedResources, c.changed);
    } else {
      ASSERT_TRUE(e);
      // This table has no "*" rows, so each failure is compared with its full message.
      EXPECT_EQ(e.Message(), c.err);
    }
  }
}

TEST(LastRunReport, EncodeIsCompactAndOrdered) {
  // The other members keep their defaults, which shows that they are written out and not left out
  // when empty.
  PuppetLastRunReport missing;
  missing.IsLastRunYamlFileNotPresent = true;
  EXPECT_EQ(encodePuppetLastRunReport(missing),
            R"({"time":"","status":"","transaction_completed":false,"is_last_run_yaml_file_not_present":true})");
  PuppetLastRunReport r{"2024-05-01T10:11:12+00:00", "fa\"il\n<&>", true, false};
  EXPECT_EQ(encodePuppetLastRunReport(r),
            R"({"time":"2024-05-01T10:11:12+00:00","status":"fa\"il\n\u003c\u0026\u003e",)"
            R"("transaction_completed":true,"is_last_run_yaml_file_not_present":false})");
  EXPECT_EQ(jsonString("a\xff\x01\xc3\xa9"), "\"a\\ufffd\\u0001\xc3\xa9\"");
}

}  // namespace
}  // namespace fenwarde::api
