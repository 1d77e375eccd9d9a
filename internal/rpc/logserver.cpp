#include "internal/rpc/logserver.h"

#include <stdexcept>
#include <thread>

namespace fenwarde::rpc::testing {

// The synchronous service: each call has a handler thread of gRPC's pool,
// and a Read finds a message that has already arrived without any hand-over
// to another thread, which keeps the server cheap beside the client under
// test on a small machine.
class LogServer::service final : public ::Webtee::Service {
 public:
  explicit service(LogServer* owner) : owner_(owner) {}

  grpc::Status SendLog(grpc::ServerContext* ctx, grpc::ServerReader<::LogLine>* reader,
                       ::ReceiveResponse* reply) override {
    ReceivedCall call;
    call.peer = ctx->peer();
    auto [begin, end] = ctx->client_metadata().equal_range(std::string(kCertHeader));
    for (auto it = begin; it != end; ++it) call.certHeaders.emplace_back(it->second.data(), it->second.size());
    const Behaviour behaviour = owner_->options().behaviour;
    grpc::Status status = grpc::Status::OK;
    if (behaviour == Behaviour::Refuse) {
      status = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "log stream refused");
    } else {
      if (behaviour != Behaviour::NeverRead) {
        ::LogLine line;
        while (reader->Read(&line)) {
          if (owner_->options().record) call.lines.push_back({line.timestamp(), line.line(), line.pipe()});
          owner_->countLine();
        }
        call.halfClosed = !ctx->IsCancelled();
      }
      if (behaviour == Behaviour::NeverRead || behaviour == Behaviour::NeverReply) {
        // Hold the call until the client (or the server's shutdown) cancels it.
        while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (ctx->IsCancelled()) {
        call.cancelled = true;
        status = grpc::Status::CANCELLED;
      } else {
        reply->set_message("received");
      }
    }
    owner_->finished(std::move(call));
    return status;
  }

 private:
  LogServer* owner_;
};

LogServer::LogServer(LogServerOptions options)
    : options_(std::move(options)), service_(std::make_unique<service>(this)) {
  std::shared_ptr<grpc::ServerCredentials> creds;
  if (!options_.certPem.empty() && !options_.keyPem.empty()) {
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({options_.keyPem, options_.certPem});
    creds = grpc::SslServerCredentials(ssl);
  } else {
    creds = grpc::InsecureServerCredentials();
  }
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(options_.port), creds, &port_);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) throw std::runtime_error("log server: could not listen on 127.0.0.1");
}

LogServer::~LogServer() {
  // Calls that are still open (a stalled call) are cancelled at the deadline.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  server_->Wait();
}

std::string LogServer::address() const { return "localhost:" + std::to_string(port_); }

std::vector<ReceivedCall> LogServer::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

bool LogServer::WaitForCalls(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

void LogServer::finished(ReceivedCall call) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  cv_.notify_all();
}

}  // namespace fenwarde::rpc::testing

// gRPC resolves host names with c-ares, which keeps a few bytes of its
// resolver configuration for the life of the process; the leak checker of
// the sanitizer builds is told so in every binary that uses this server.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\n"; }
