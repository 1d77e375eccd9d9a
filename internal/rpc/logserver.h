// A log server for tests and benchmarks: it serves the generated Webtee
// service inside the process, on a loopback port, over TLS or plaintext,
// and records every call's header and lines. Never part of the program.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "internal/rpc/rpc.h"

namespace fenwarde::rpc::testing {

// How the server treats each call.
enum class Behaviour {
  Normal,      // read every line, then reply once with status OK
  Refuse,      // end the call at once with PERMISSION_DENIED
  NeverRead,   // accept the call and never read a message
  NeverReply,  // read every line but never reply (until the client cancels)
};

struct ReceivedLine {
  std::uint64_t timestamp = 0;
  std::string line;
  std::string pipe;
};

struct ReceivedCall {
  std::vector<std::string> certHeaders;  // every "quillmar-cert" value
  std::vector<ReceivedLine> lines;
  bool halfClosed = false;  // the client ended its side in order
  bool cancelled = false;   // the call ended by cancellation
  std::string peer;         // the client's address and port: one per connection
};

struct LogServerOptions {
  Behaviour behaviour = Behaviour::Normal;
  // TLS when both are set (PEM), plaintext otherwise.
  std::string certPem;
  std::string keyPem;
  // Keep the lines (tests) or only count them (benchmarks).
  bool record = true;
  // The port on 127.0.0.1; 0: any free one.
  int port = 0;
};

class LogServer {
 public:
  explicit LogServer(LogServerOptions options = {});
  ~LogServer();
  LogServer(const LogServer&) = delete;
  LogServer& operator=(const LogServer&) = delete;

  int port() const { return port_; }
  // "localhost:PORT", valid for the certificates of MakeServerCert.
  std::string address() const;

  // The calls that have ended, in the order they ended.
  std::vector<ReceivedCall> Calls() const;
  // Waits until `n` calls have ended; false when `timeout` passes first.
  bool WaitForCalls(std::size_t n, std::chrono::milliseconds timeout) const;
  // Lines received over all calls.
  std::uint64_t LineCount() const { return lineCount_.load(); }

  // Internal: a call's end.
  void finished(ReceivedCall call);
  void countLine() { lineCount_.fetch_add(1, std::memory_order_relaxed); }
  const LogServerOptions& options() const { return options_; }

 private:
  class service;
  LogServerOptions options_;
  std::unique_ptr<service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::atomic<std::uint64_t> lineCount_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ReceivedCall> calls_;
};

}  // namespace fenwarde::rpc::testing
