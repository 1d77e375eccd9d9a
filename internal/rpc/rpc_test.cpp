/*
 * Checks the log service's contract from the schema up to a finished call. The schema tests read
 * the generated descriptors and compare serialized messages byte by byte, so a renamed or
 * renumbered field shows even when client and server still agree with each other. The last test
 * streams two lines from a stub to an in-process server and then compares the server's record of
 * the call with what was sent.
 */
#include "internal/rpc/rpc.h"

#include <gtest/gtest.h>

#include "internal/rpc/logserver.h"
#include "tests/support/support.h"

namespace fenwarde::rpc {
namespace {

TEST(Schema, NamesAsRegistered) {
  const auto* file = ::LogLine::descriptor()->file();
  EXPECT_EQ(file->name(), "logs.proto");
  EXPECT_EQ(file->package(), "");
  EXPECT_EQ(::LogLine::descriptor()->full_name(), "LogLine");
  EXPECT_EQ(::ReceiveResponse::descriptor()->full_name(), "ReceiveResponse");
  const auto* method = file->FindServiceByName("Webtee")->FindMethodByName("SendLog");
  ASSERT_NE(method, nullptr);
  EXPECT_TRUE(method->client_streaming());
  EXPECT_FALSE(method->server_streaming());
  // With an empty package the service's full name is just "Webtee", so the path must come out as
  // "/Webtee/SendLog".
  EXPECT_EQ("/" + method->service()->full_name() + "/" + method->name(), kSendLogMethod);
}

TEST(Schema, WireForm) {
  struct Case {
    const char* name;
    std::uint64_t timestamp;
    std::string line;
    std::string pipe;
    std::string wire;
  };
  // Tag bytes are 0x08 for timestamp, 0x12 for line and 0x1a for pipe. A timestamp of 300 becomes
  // the varint ac 02: the low seven bits 0x2c with the continuation bit, then 2. The literal is
  // split before "ab" because a hex escape would swallow those letters as further digits.
  const Case cases[] = {
      {"empty line has no line field", 1, "", "stdout", std::string("\x08\x01\x1a\x06stdout", 10)},
      {"all fields", 300, "ab", "stderr", std::string("\x08\xac\x02\x12\x02" "ab\x1a\x06stderr", 15)},
      {"zero timestamp omitted", 0, "x", "stdout", std::string("\x12\x01x\x1a\x06stdout", 11)},
  };
  for (const auto& c : cases) {
    ::LogLine l;
    l.set_timestamp(c.timestamp);
    l.set_line(c.line);
    l.set_pipe(c.pipe);
    EXPECT_EQ(l.SerializeAsString(), c.wire) << c.name;
  }
  ::ReceiveResponse r;
  r.set_message("ok");
  r.set_elapsed_time(5);
  EXPECT_EQ(r.SerializeAsString(), std::string("\x0a\x02ok\x10\x05", 6));
}

TEST(Helpers, StatusTextAndHeaderValues) {
  EXPECT_EQ(StatusText(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")),
            "rpc error: code = Unavailable desc = down");
  // An empty message still leaves the blank after "desc =".
  EXPECT_EQ(StatusText(grpc::Status(grpc::StatusCode::CANCELLED, "")), "rpc error: code = Canceled desc = ");
  EXPECT_TRUE(IsValidHeaderValue("node-1.example.com"));
  EXPECT_FALSE(IsValidHeaderValue("bad\nvalue"));
  // The two bytes after "caf" are the UTF-8 form of one accented letter; bytes outside ASCII are
  // refused just as control characters are.
  EXPECT_FALSE(IsValidHeaderValue("caf\xc3\xa9"));
}

// One call through the generated client stub to the generated server, over
// plaintext and over TLS.
TEST(SendLog, HeaderLinesAndReply) {
  auto ca = fenwarde::testing::MakeCA("Log Test CA");
  auto server = fenwarde::testing::MakeServerCert(ca);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plaintext");
    testing::LogServerOptions opts;
    if (tls) {
      opts.certPem = server.certPem;
      opts.keyPem = server.keyPem;
    }
    testing::LogServer srv(opts);
    std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
    if (tls) {
      grpc::SslCredentialsOptions ssl;
      ssl.pem_root_certs = ca.certPem;
      creds = grpc::SslCredentials(ssl);
    }
    auto stub = NewWebteeClient(grpc::CreateChannel(srv.address(), creds));
    grpc::ClientContext ctx;
    // Metadata has to be in the context before the stub starts the call.
    ctx.AddMetadata(std::string(kCertHeader), "node-1.example.com");
    ::ReceiveResponse reply;
    auto stream = stub->SendLog(&ctx, &reply);
    ::LogLine l;
    l.set_timestamp(7);
    l.set_line("hello");
    l.set_pipe("stdout");
    ASSERT_TRUE(stream->Write(l));
    // The message is reused, so the timestamp stays 7 in the second line while the cleared line
    // text arrives as an empty string.
    l.clear_line();
    l.set_pipe("stderr");
    ASSERT_TRUE(stream->Write(l));
    ASSERT_TRUE(stream->WritesDone());
    grpc::Status st = stream->Finish();
    ASSERT_TRUE(st.ok()) << StatusText(st);
    ASSERT_TRUE(srv.WaitForCalls(1, std::chrono::seconds(10)));
    auto calls = srv.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].certHeaders, std::vector<std::string>{"node-1.example.com"});
    ASSERT_EQ(calls[0].lines.size(), 2u);
    EXPECT_EQ(calls[0].lines[0].line, "hello");
    EXPECT_EQ(calls[0].lines[0].timestamp, 7u);
    EXPECT_EQ(calls[0].lines[1].pipe, "stderr");
    EXPECT_EQ(calls[0].lines[1].line, "");
    EXPECT_TRUE(calls[0].halfClosed);
    EXPECT_EQ(LogLineText(l), "timestamp: 7 pipe: \"stderr\"");
  }
}

}  // namespace
}  // namespace fenwarde::rpc
