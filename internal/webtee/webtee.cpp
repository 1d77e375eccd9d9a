#include "internal/webtee/webtee.h"
#include "internal/core/file.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include <absl/synchronization/mutex.h>
#include <grpc/support/time.h>
#include <grpcpp/grpcpp.h>

#include "fenwarde/settings.h"
#include "internal/core/dryrun.h"
#include "internal/core/env.h"
#include "internal/core/text.h"
#include "internal/httpx/proxy.h"
#include "internal/interrupt/interrupt.h"
#include "internal/logger/logger.h"
#include "internal/rpc/rpc.h"
#include "internal/truststore/truststore.h"
#include "internal/webtee/channel.h"

extern char** environ;

namespace fenwarde::webtee {

namespace {

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

// The host of a base URL such as "https://api.example.com/api", without
// userinfo or port; an IPv6 literal keeps its brackets.
std::string hostOf(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  auto at = url.rfind('@');
  if (at != std::string_view::npos) url.remove_prefix(at + 1);
  if (!url.empty() && url.front() == '[') {
    auto close = url.find(']');
    return std::string(url.substr(0, close == std::string_view::npos ? url.size() : close + 1));
  }
  return std::string(url.substr(0, url.find(':')));
}

// A line as it can travel in a proto3 string: valid UTF-8 as it is, any
// other byte replaced by U+FFFD, so that the server can decode the message
// and the call goes on.
void makeValidUTF8(std::string& s) {
  bool ascii = true;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii || text::IsValidUTF8(s)) return;
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    text::Rune r = text::DecodeRune(s, i);
    if (r.valid) {
      out.append(s, i, r.size);
    } else {
      text::AppendRune(out, 0xFFFD);
    }
    i += r.size;
  }
  s = std::move(out);
}

}  // namespace

// Shared by a Webtee and its copies for the whole install.
struct logServerState {
  // A log call ran out of its send or reply bound.
  std::atomic<bool> stalled{false};
  std::mutex mu;
  // Made by the first run that needs them. The channel is dropped again
  // when a run cannot open its call on it (no connection, say), so that the
  // next run connects afresh instead of failing at once while gRPC waits to
  // reconnect.
  std::shared_ptr<grpc::ChannelCredentials> creds;
  std::shared_ptr<grpc::Channel> channel;
  std::chrono::steady_clock::time_point lastUsed;  // when the last run on the channel ended
};

namespace {

// The state of one run.
struct application {
  WebTeeConfig config;
  std::shared_ptr<grpc::Channel> conn;  // null when the client could not be created
  bool skipStream = false;              // the log server stalled earlier: no call at all
  logServerState* server = nullptr;
};

// The log stream takes the proxy of the installer's one rule for its
// connections to the operator (httpx::EnvironmentProxy), not gRPC's own
// reading of the variables (grpc_proxy, then https_proxy and http_proxy in
// lower case only, no_proxy without "*"). gRPC speaks only to http://
// proxies: another kind (socks5://, https://) leaves the stream direct.
void setProxy(grpc::ChannelArguments& args, const std::string& server) {
  std::string host = hostOf(server);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::string proxy = httpx::EnvironmentProxy(host);
  if (!proxy.empty() && proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  // A scheme is read without regard to case, as libcurl reads it: gRPC
  // knows only "http".
  if (auto colon = proxy.find("://"); colon != std::string::npos) {
    for (std::size_t i = 0; i < colon; ++i) {
      proxy[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(proxy[i])));
    }
  }
  if (proxy.empty() || !proxy.starts_with("http://")) {
    if (!proxy.empty()) {
      logger::Warn("the log stream cannot go through the proxy (gRPC speaks only to http:// proxies): it connects "
                   "directly",
                   {{"proxy", text::RedactURL(proxy)}, {"variable", httpx::EnvironmentProxyVariable()}});
    }
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    return;
  }
  args.SetString(GRPC_ARG_HTTP_PROXY, proxy);
}

Result<std::shared_ptr<grpc::ChannelCredentials>> getTLSDialOption(bool noTLS) {
  if (noTLS) return grpc::InsecureChannelCredentials();
  // gRPC's TLS: TLS 1.2 at the least, ALPN "h2", the server's certificate
  // checked against these roots and the target's host name; no client
  // certificate.
  auto roots = truststore::LoadPEM();
  if (!roots) return Fail(Error::Wrap("could not load the trusted certificates", roots.error()));
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = std::move(*roots);
  return grpc::SslCredentials(options);
}

// Creates the client, or takes the one an earlier run of the install made
// unless it has been idle for longer than idleLimit; the connection itself
// is made by the first call.
Error connectToServer(application& app, std::chrono::milliseconds idleLimit) {
  // Abseil as packaged checks every mutex acquisition of gRPC for lock-order
  // cycles, a debugging aid that costs a global lock per acquisition, i.e.
  // several per line sent. The program has no use for it.
  static std::once_flag quiet;
  std::call_once(quiet, [] { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); });
  logServerState& server = *app.server;
  std::lock_guard lock(server.mu);
  if (server.channel && std::chrono::steady_clock::now() - server.lastUsed > idleLimit) server.channel.reset();
  if (!server.channel) {
    if (!server.creds) {
      auto creds = getTLSDialOption(app.config.NoTLS());
      if (!creds) return creds.error();
      server.creds = std::move(*creds);
    }
    grpc::ChannelArguments args;
    // The log stream is the only traffic: no retries of the call.
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    // A new channel means a new connection: none taken over from a channel
    // dropped just before through gRPC's process-wide pool.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    setProxy(args, app.config.Server());
    server.channel = grpc::CreateCustomChannel(app.config.Server(), server.creds, args);
    if (!server.channel) return Error("could not create the gRPC client for " + app.config.Server());
  }
  app.conn = server.channel;
  return {};
}

// A run on app.conn has ended: the channel's idle time starts now.
void markUsed(const application& app) {
  std::lock_guard lock(app.server->mu);
  if (app.server->channel == app.conn) app.server->lastUsed = std::chrono::steady_clock::now();
}

// After a call could not be opened on app.conn: the next run makes a new
// channel (unless another run has already replaced this one).
void dropChannel(const application& app) {
  std::lock_guard lock(app.server->mu);
  if (app.server->channel == app.conn) app.server->channel.reset();
}

// The sender: owns the log call of one run. start() takes the channel's
// sender role and runs webTee() on a thread of its own, which opens the call,
// hands the role over to the readers (whose lines then go to the call
// through deliver()), and once the channel is closed takes the role back and
// ends the call. The caller's thread ends a run with finish() (the call is
// half-closed and answered) or abandon() (the call is cancelled, lines still
// coming are dropped); both return once the sender thread has ended.
class sender final : public lineSink {
 public:
  sender(const application& app, const Seams& seams) : app_(app), seams_(seams), ch_(*this) {}
  ~sender() override {
    if (thread_.joinable()) abandon();
  }

  lineChannel& channel() { return ch_; }
  // Whether a send or the reply ran out of its bound; valid once the run
  // has ended (finish or abandon returned).
  bool timedOut() const { return timedOut_; }

  void start() {
    ch_.acquire();  // readers wait until the call is open (or has failed)
    if (rpc::IsValidHeaderValue(app_.config.Cert())) {
      ctx_.AddMetadata(std::string(rpc::kCertHeader), app_.config.Cert());
    }
    thread_ = std::thread([this] { webTee(); });
  }

  void finish() {
    if (!thread_.joinable()) return;  // ended already
    ch_.close();
    thread_.join();
  }

  void abandon() {
    if (!thread_.joinable()) return;  // ended already
    abandoned_.store(true);
    ctx_.TryCancel();
    ch_.close();
    thread_.join();
  }

  // One line: build its message and send it. Runs under the sender role.
  void deliver(logLine& l, bool more) override {
    if (!stream_ || timedOut_ || abandoned_.load(std::memory_order_relaxed)) return;  // dropped
    msg_.set_timestamp(static_cast<std::uint64_t>(std::time(nullptr)));
    makeValidUTF8(l.line);
    msg_.set_line(std::move(l.line));
    msg_.set_pipe(l.pipe);
    if (!broken_) {
      // While the next line is already waiting, the transport may hold this
      // one back (the write completes at once and goes out with the next
      // frames); the last line of a burst is written through at once.
      grpc::WriteOptions options;
      if (more) options.set_buffer_hint();
      stream_->Write(msg_, options, this);
      if (await(seams_.sendTimeout, &timedOut_)) return;
      broken_ = true;
    }
    if (abandoned_.load()) return;  // the run is over and cancelled the call itself
    std::string why = timedOut_ ? "no progress within " + boundText(seams_.sendTimeout) + "; call cancelled" : "EOF";
    logger::Debug("failed to send", {{"log_line", rpc::LogLineText(msg_)}, {"error", why}});
  }

 private:
  // Waits for the one operation in flight. With a bound, the call is
  // cancelled when the bound passes (the operation then completes as
  // failed) and *timedOut is set.
  bool await(std::optional<std::chrono::milliseconds> bound, bool* timedOut) {
    void* tag = nullptr;
    bool ok = false;
    // A write that the transport buffers has completed already: look
    // without a deadline first, which saves reading the clock.
    if (cq_.AsyncNext(&tag, &ok, gpr_inf_past(GPR_CLOCK_MONOTONIC)) == grpc::CompletionQueue::GOT_EVENT) return ok;
    if (bound) {
      auto deadline = std::chrono::system_clock::now() + *bound;
      if (cq_.AsyncNext(&tag, &ok, deadline) == grpc::CompletionQueue::GOT_EVENT) return ok;
      ctx_.TryCancel();
      if (timedOut) *timedOut = true;
    }
    cq_.Next(&tag, &ok);
    return ok && !(timedOut && *timedOut);
  }

  void shutdownQueue() {
    cq_.Shutdown();
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
    }
  }

  static std::string boundText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
  }

  // Opens the call; on failure the lines are dropped from then on.
  void open();
  // Half-closes the call and waits for the reply, or cancels it.
  void close();
  void webTee() {
    open();
    ch_.takeWaiting();
    ch_.release();
    ch_.waitClosed();
    ch_.acquire();
    ch_.takeWaiting();
    close();
  }

  const application& app_;
  const Seams& seams_;
  lineChannel ch_;
  grpc::ClientContext ctx_;
  grpc::CompletionQueue cq_;
  std::atomic<bool> abandoned_{false};
  std::thread thread_;
  // Used under the sender role only.
  std::unique_ptr<::Webtee::Stub> client_;
  ::ReceiveResponse reply_;
  std::unique_ptr<grpc::ClientAsyncWriter<::LogLine>> stream_;  // null unless the call is open
  ::LogLine msg_;
  bool broken_ = false;    // a send failed: the call cannot carry lines any more
  bool timedOut_ = false;  // a bound passed and the call was cancelled
};

void sender::open() {
  if (app_.skipStream) return;
  if (!app_.conn) {
    logger::Debug("failed to initialize log stream", {{"error", "no client for the log server"}});
    return;
  }
  if (!rpc::IsValidHeaderValue(app_.config.Cert())) {
    logger::Debug("failed to initialize log stream",
                  {{"error", "rpc error: code = Internal desc = header key \"quillmar-cert\" contains value with "
                             "non-printable ASCII characters"}});
    return;
  }
  client_ = rpc::NewWebteeClient(app_.conn);
  stream_ = client_->PrepareAsyncSendLog(&ctx_, &reply_, &cq_);
  // Opening completes once the request headers are on their way, which
  // needs a usable connection; a failed connection attempt fails it (the
  // call is not wait-for-ready).
  stream_->StartCall(this);
  if (await(std::nullopt, nullptr)) return;
  grpc::Status status;
  stream_->Finish(&status, this);
  await(std::nullopt, nullptr);
  if (!abandoned_.load()) {
    logger::Debug("failed to initialize log stream", {{"error", rpc::StatusText(status)}});
    dropChannel(app_);
  }
  stream_.reset();
  shutdownQueue();
}

void sender::close() {
  if (!stream_) return;
  grpc::Status status;
  if (abandoned_.load()) {
    ctx_.TryCancel();
    stream_->Finish(&status, this);
    await(std::nullopt, nullptr);
  } else {
    if (!broken_ && !timedOut_) {
      stream_->WritesDone(this);
      await(seams_.replyTimeout, &timedOut_);
    }
    stream_->Finish(&status, this);
    const bool wasTimedOut = timedOut_;
    await(wasTimedOut ? std::nullopt : std::optional(seams_.replyTimeout), &timedOut_);
    if (!status.ok()) {
      std::string why = rpc::StatusText(status);
      if (timedOut_ && !wasTimedOut) why = "no reply within " + boundText(seams_.replyTimeout) + ": " + why;
      logger::Debug("failed to close log stream", {{"error", why}});
    }
  }
  stream_.reset();
  shutdownQueue();
}

// One child process with a pipe for each output stream.
struct process {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The command is the leader of a session of its own: a terminal's signals
// reach only the installer, which passes a stop on to the command's group
// (interrupt::Start), and without a controlling terminal the command cannot
// be stopped for reading or writing one. Nothing starts once the install is
// stopping: the error is then interrupt::Err().
Error startProcess(const std::string& shell, const std::string& commandLine, process& p, interrupt::Group& group) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    return Error::Wrap("failed to connect to stdout pipe", Error("pipe2: " + ErrnoText(errno)));
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    Error cause("pipe2: " + ErrnoText(errno));
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return Error::Wrap("failed to connect to stderr pipe", cause);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // The command gets default signal handling and no blocked signals,
  // whatever this process (or a library in it) has set up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  std::string arg0 = shell, arg1 = "-c", arg2 = commandLine;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  Error err = interrupt::Start(group, [&](pid_t& pid) -> Error {
    int rc = posix_spawn(&pid, shell.c_str(), &actions, &attr, argv, environ);
    if (rc != 0) return Error::Wrap("failed to start command", Error("fork/exec " + shell + ": " + ErrnoText(rc)));
    return {};
  });
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (err) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return err;
  }
  p.pid = group.Pid();
  p.out = outPipe[0];
  p.err = errPipe[0];
  return {};
}

// Waits for the process; the exit code is its exit status, or -1 when it
// was ended by a signal (then `signal` names it) or no status is available.
// The error is set for every end but exit status 0.
Error waitProcess(interrupt::Group& group, int& exitCode, int& signal) {
  signal = 0;
  int status = 0;
  if (Error err = group.Wait(status)) {
    exitCode = -1;
    return err;
  }
  if (WIFEXITED(status)) {
    exitCode = WEXITSTATUS(status);
    if (exitCode == 0) return {};
    return Error("exit status " + std::to_string(exitCode));
  }
  exitCode = -1;
  if (WIFSIGNALED(status)) {
    signal = WTERMSIG(status);
    const char* sig = ::strsignal(WTERMSIG(status));
    std::string name = sig ? sig : "signal " + std::to_string(WTERMSIG(status));
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
    std::string text = "signal: " + name;
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error(text);
  }
  return Error("wait: unexpected status " + std::to_string(status));
}

// The two pipe readers of a run: the caller's thread waits for them, for a
// bound once the command has ended, and then stops those still reading (a
// process the command started keeps its output open).
class readers {
 public:
  readers() : stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~readers() {
    if (stop_ >= 0) ::close(stop_);
  }
  readers(const readers&) = delete;
  readers& operator=(const readers&) = delete;

  // Readable once the readers are to stop; -1 when it could not be made
  // (the readers then read to the end of their pipes).
  int stopFd() const { return stop_; }
  void done() {
    std::lock_guard lock(mu_);
    ++done_;
    cv_.notify_all();
  }
  // Whether both readers finished within `bound`.
  bool waitDone(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [this] { return done_ == 2; });
  }
  void stop() {
    if (stop_ < 0) return;
    std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
  }

 private:
  int stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  int done_ = 0;
};

// A pipe reader: hands each line of the pipe to the sender, waiting until
// it is taken. A line ends at "\n"; the "\n" and a "\r" right before it are
// dropped; a last line without "\n" counts too. A line must fit the 64 KiB
// buffer with its "\n"; a longer one is dropped whole and reading goes on
// with the next line, so the command never blocks on a full pipe. It stops
// at the pipe's end, or when told to stop.
void readPipe(int fd, lineChannel& ch, bool isStdout, readers& rs) {
  constexpr std::size_t kBufferSize = 65536;
  const char* pipe = isStdout ? "stdout" : "stderr";
  const int slot = isStdout ? 1 : 0;
  std::unique_ptr<char[]> buf(new char[kBufferSize]);
  std::size_t start = 0, end = 0;
  bool skipping = false;  // inside a line too long for the buffer

  auto deliver = [&](const char* text, std::size_t len, bool more) {
    if (len > 0 && text[len - 1] == '\r') --len;
    ch.send(slot, logLine{std::string(text, len), pipe}, more);
  };
  auto findNewline = [&](std::size_t from) -> const char* {
    return from < end ? static_cast<const char*>(std::memchr(buf.get() + from, '\n', end - from)) : nullptr;
  };

  for (;;) {
    // Every complete line in the buffer; `more` when the next one is too.
    const char* nl = findNewline(start);
    while (nl) {
      std::size_t lineEnd = static_cast<std::size_t>(nl - buf.get());
      const char* next = findNewline(lineEnd + 1);
      if (skipping) {
        skipping = false;
      } else {
        deliver(buf.get() + start, lineEnd - start, next != nullptr);
      }
      start = lineEnd + 1;
      nl = next;
    }
    if (start == end) {
      start = end = 0;
    } else if (skipping) {
      start = end = 0;  // still inside the long line: forget what was read
    } else if (end - start == kBufferSize) {
      skipping = true;  // the line does not fit the buffer
      start = end = 0;
    } else if (end == kBufferSize) {
      std::memmove(buf.get(), buf.get() + start, end - start);
      end -= start;
      start = 0;
    }
    struct pollfd fds[2] = {{rs.stopFd(), POLLIN, 0}, {fd, POLLIN, 0}};
    const bool stoppable = rs.stopFd() >= 0;
    int ready = ::poll(stoppable ? fds : fds + 1, stoppable ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (stoppable && fds[0].revents != 0)) break;
    ssize_t n;
    do {
      n = ::read(fd, buf.get() + end, kBufferSize - end);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) break;  // end of file or a read error
    end += static_cast<std::size_t>(n);
  }
  if (!skipping && end > start) deliver(buf.get() + start, end - start, false);
  rs.done();
}

}  // namespace

bool shouldIgnorePuppetAgentError(const std::vector<std::string>& command, int exitCode) {
  std::set<int> accepted = SuccessExitCodes;
  if (auto id = env::Lookup("ID"); id && *id == "turrisos") accepted.insert(4);
  if (joinWords(command).find("puppet agent") == std::string::npos) return false;
  return exitCode != -1 && accepted.contains(exitCode);
}

Webtee::Webtee(std::string kestovaAPIURL, std::shared_ptr<api::KestovaClient> kestovaAPI, Seams seams)
    : kestovaAPIURL_(std::move(kestovaAPIURL)),
      kestovaAPI_(std::move(kestovaAPI)),
      seams_(std::move(seams)),
      server_(std::make_shared<logServerState>()) {}

Webtee NewWebtee(std::shared_ptr<api::KestovaClient> client) {
  auto kestovaEnv = env::Lookup("KESTOVA_ENV");
  std::string_view base = kestovaEnv && *kestovaEnv == "1" ? settings::kBetaAPIURL : settings::kAPIURL;
  return Webtee(hostOf(base) + ":443", std::move(client));
}

Error Webtee::RemoteLogKestova(std::vector<std::string> command, std::string certname, RunOutcome* outcome) const {
  if (dryrun::Active()) return dryrun::Refusal("run " + text::Quote(joinWords(command)));
  auto start = std::chrono::steady_clock::now();
  const std::string line = joinWords(command);
  RunOutcome ended;
  Error err = run(std::move(command), std::move(certname), ended);
  if (outcome) *outcome = ended;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  logger::Audit("command finished", {{"command", line},
                                     {"result", err ? err.Message() : std::string("exit status 0")},
                                     {"duration_ms", static_cast<long long>(ms)},
                                     {"remote_logged", true}});
  return err;
}

Error Webtee::run(std::vector<std::string> command, std::string certname, RunOutcome& outcome) const {
  // A stopping install starts nothing, and reports nothing: the flow sends
  // the one failure notice of an interrupted install.
  if (Error stopping = interrupt::Err()) return stopping;
  application app{WebTeeConfig(kestovaAPIURL_, true, std::move(command), std::move(certname), seams_.noTLS), nullptr,
                  false, server_.get()};

  if (server_->stalled.load()) {
    app.skipStream = true;
    logger::Debug("log stream skipped", {{"error", "the log server did not keep up earlier in this install"}});
  } else if (Error err = connectToServer(app, seams_.channelIdleLimit)) {
    logger::Debug("failed to connect to webtee server", {{"error", err}});
    if (!app.config.ContinueOnDisconnect()) {
      return Error("could not connect to the webtee server and ContinueOnDisconnect is not set");
    }
    app.conn.reset();
  }

  auto notify = [&] {
    if (kestovaAPI_) (void)kestovaAPI_->NotifyInstallScriptFailure(api::InstallScriptInput{app.config.Cert(), ""});
  };

  // The sender starts opening the log call at once, so that the connection
  // (the first run's) is made while the command starts. Every return below
  // ends the sender, and with it the call, before the run's hold on the
  // channel goes.
  sender tee(app, seams_);
  tee.start();
  lineChannel& ch = tee.channel();
  // Every return below has ended the sender when this runs.
  struct usedAtEnd {
    const application& app;
    ~usedAtEnd() {
      if (app.conn) markUsed(app);
    }
  } used{app};

  const std::string commandLine = joinWords(app.config.Command());
  process p;
  interrupt::Group group;
  if (Error err = startProcess(seams_.shell, commandLine, p, group)) {
    if (!err.Is(interrupt::ErrInterrupted())) notify();
    tee.abandon();
    return err;
  }

  outcome.started = true;
  readers rs;
  std::thread errReader(readPipe, p.err, std::ref(ch), false, std::ref(rs));
  std::thread outReader(readPipe, p.out, std::ref(ch), true, std::ref(rs));
  // The command's end, then its output: what it left in the pipes is read,
  // and what a process it started (a daemon of a package's script) keeps
  // open is given the output grace, no more.
  Error endErr = group.WaitEnded();
  if (!rs.waitDone(interrupt::OutputGrace())) {
    interrupt::LogOutputKeptOpen({p.out, p.err});
    rs.stop();
    // A stopping run does not wait for the log server either: its call is
    // cancelled, which lets a reader waiting to hand over a line go.
    if (interrupt::Received() != 0) tee.abandon();
  }
  errReader.join();
  outReader.join();

  int exitCode = -1;
  Error waitErr = endErr ? endErr : waitProcess(group, exitCode, outcome.signal);
  outcome.exitCode = exitCode;
  closeFd(p.out);
  closeFd(p.err);

  // A run that a stop signal may have cut short cancels its log call, as a
  // failed one does, rather than wait for the server's reply.
  const bool stopping = interrupt::Received() != 0;
  if (shouldIgnorePuppetAgentError(app.config.Command(), exitCode) || !waitErr) {
    if (stopping) {
      tee.abandon();
    } else {
      tee.finish();
    }
    if (tee.timedOut()) server_->stalled.store(true);
    return {};
  }

  logger::Debug("command execution failed", {{"command", commandLine}, {"error", waitErr}});
  if (!stopping) notify();
  tee.abandon();
  if (tee.timedOut()) server_->stalled.store(true);
  return Error("command " + text::Quote(commandLine) + " failed: " + waitErr.Message(), waitErr);
}

}  // namespace fenwarde::webtee
