#include "internal/rpc/logserver.h"

#include <stdexcept>

namespace fenwarde::rpc::testing {

namespace {

class reader final : public grpc::ServerReadReactor<::LogLine> {
 public:
  reader(LogServer* owner, grpc::CallbackServerContext* ctx, ::ReceiveResponse* reply)
      : owner_(owner), reply_(reply) {
    auto [begin, end] = ctx->client_metadata().equal_range(std::string(kCertHeader));
    for (auto it = begin; it != end; ++it) call_.certHeaders.emplace_back(it->second.data(), it->second.size());
    switch (owner_->options().behaviour) {
      case Behaviour::Refuse:
        finish(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "log stream refused"));
        break;
      case Behaviour::NeverRead:
        break;
      case Behaviour::Normal:
      case Behaviour::NeverReply:
        StartRead(&line_);
        break;
    }
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      if (owner_->options().record) {
        ReceivedLine l;
        l.timestamp = line_.timestamp();
        l.line = line_.line();
        l.pipe = line_.pipe();
        std::lock_guard lock(mu_);
        call_.lines.push_back(std::move(l));
      }
      owner_->countLine();
      StartRead(&line_);
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (cancelled_) return;
      call_.halfClosed = true;
    }
    if (owner_->options().behaviour == Behaviour::Normal) {
      reply_->set_message("received");
      finish(grpc::Status::OK);
    }
  }

  void OnCancel() override {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      call_.cancelled = true;
    }
    finish(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    {
      std::lock_guard lock(mu_);
      owner_->finished(std::move(call_));
    }
    delete this;
  }

 private:
  void finish(const grpc::Status& status) {
    {
      std::lock_guard lock(mu_);
      if (finished_) return;
      finished_ = true;
    }
    Finish(status);
  }

  LogServer* owner_;
  ::ReceiveResponse* reply_;
  ::LogLine line_;
  std::mutex mu_;
  bool finished_ = false;
  bool cancelled_ = false;
  ReceivedCall call_;
};

}  // namespace

class LogServer::service final : public ::Webtee::CallbackService {
 public:
  explicit service(LogServer* owner) : owner_(owner) {}
  grpc::ServerReadReactor<::LogLine>* SendLog(grpc::CallbackServerContext* ctx, ::ReceiveResponse* reply) override {
    return new reader(owner_, ctx, reply);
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
  builder.AddListeningPort("127.0.0.1:0", creds, &port_);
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
