// Whole-process figures of the remote-logged runner against a log server on
// loopback, each beside a baseline measured in the same run:
//   throughput: 1,000,000 lines of 80 bytes, plaintext and TLS, against the
//               same command with its output to /dev/null;
//   per command: one remote-logged `true` over TLS (the runs of one Webtee,
//               as in an install) against one local `true` (the command
//               runner of an opensource install), and where the difference
//               goes: one SendLog call on a fresh channel (what every run
//               once made) timed phase by phase, beside the same call on a
//               channel that is already connected;
//   memory:     peak RSS of a runner process streaming 1 GiB of output.
// The trusted roots are a bundle the size of a real host's (this host's
// system bundle, when there is one, with the test CA appended), so that
// reading and parsing them costs what it costs on a server.
//
// Usage: webtee_bench [--lines N] [--runs N] [--gib X] [--skip-memory]
//                     [--skip-throughput]
// (internal: webtee_bench --client ADDRESS tls|plain COMMAND)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>

#include <grpc/grpc_security.h>
#include <grpcpp/grpcpp.h>

#include "internal/core/env.h"
#include "internal/rpc/logserver.h"
#include "internal/rpc/rpc.h"
#include "internal/shell/shell.h"
#include "internal/truststore/truststore.h"
#include "internal/webtee/webtee.h"
#include "tests/support/support.h"

extern char** environ;

namespace {

using fenwarde::rpc::testing::LogServer;
using fenwarde::rpc::testing::LogServerOptions;
using fenwarde::webtee::Seams;
using RemoteLogger = fenwarde::webtee::Webtee;
using clk = std::chrono::steady_clock;

double seconds(clk::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time (user + system) of this process and of its waited-for children.
double cpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage ru {};
    getrusage(who, &ru);
    total += ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  }
  return total;
}

// Runs argv, waits, returns the wall time and (optionally) its peak RSS in KiB.
double runProcess(const std::vector<std::string>& args, long* maxRssKiB = nullptr) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto t0 = clk::now();
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  int status;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  double t = seconds(clk::now() - t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", args[0].c_str(), status);
    std::exit(1);
  }
  if (maxRssKiB) *maxRssKiB = ru.ru_maxrss;
  return t;
}

std::string linesCommand(long lines) {
  // 79 characters and a line feed.
  return "yes " + std::string(79, 'x') + " | head -n " + std::to_string(lines);
}

Seams seamsFor(bool tls) {
  Seams s;
  s.noTLS = !tls;
  return s;
}

double ms(clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One way of making the SendLog call of a run, for the phase breakdown.
struct callVariant {
  std::string name;
  std::string target;        // gRPC target: a host name, or "ipv4:" and an address
  bool tls = true;
  std::string roots;         // the trusted roots' file (SSL_CERT_FILE)
  bool credentialsOnce = false;  // roots and credentials made before the runs
  bool sessionCache = false;     // TLS sessions resumed across channels
  bool channelOnce = false;      // one channel, connected before the runs
};

// The phases of one call, in milliseconds.
struct phases {
  std::vector<double> roots, credentials, channel, connect, call, close, release, total;
};

// Makes `runs` calls the way `v` says, each with the certname header and no
// line (what `true` sends), and times every phase. Fails the benchmark when
// a call fails.
phases timeCalls(const callVariant& v, int runs) {
  phases out;
  fenwarde::env::Scoped trust("SSL_CERT_FILE", v.roots);
  std::shared_ptr<grpc::ChannelCredentials> onceCreds;
  auto makeCreds = [&]() -> std::shared_ptr<grpc::ChannelCredentials> {
    if (!v.tls) return grpc::InsecureChannelCredentials();
    auto roots = fenwarde::truststore::LoadPEM();
    if (!roots) {
      std::fprintf(stderr, "phases: %s\n", roots.error().Message().c_str());
      std::exit(1);
    }
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = std::move(*roots);
    return grpc::SslCredentials(o);
  };
  grpc_ssl_session_cache* cache = v.sessionCache ? grpc_ssl_session_cache_create_lru(8) : nullptr;
  auto makeChannel = [&](const std::shared_ptr<grpc::ChannelCredentials>& creds) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    // An address instead of a name: the certificate still names "localhost".
    if (v.tls && v.target.rfind("ipv4:", 0) == 0) args.SetSslTargetNameOverride("localhost");
    if (cache) {
      grpc_arg a = grpc_ssl_session_cache_create_channel_arg(cache);
      args.SetPointerWithVtable(a.key, a.value.pointer.p, a.value.pointer.vtable);
    }
    return grpc::CreateCustomChannel(v.target, creds, args);
  };
  auto connect = [](const std::shared_ptr<grpc::Channel>& ch) {
    if (!ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
      std::fprintf(stderr, "phases: could not connect\n");
      std::exit(1);
    }
  };
  std::shared_ptr<grpc::Channel> onceChannel;
  if (v.credentialsOnce || v.channelOnce) onceCreds = makeCreds();
  if (v.channelOnce) {
    onceChannel = makeChannel(onceCreds);
    connect(onceChannel);
  }
  for (int i = 0; i < runs + 1; ++i) {  // the first one warms up and is not counted
    auto t0 = clk::now();
    std::shared_ptr<grpc::ChannelCredentials> creds = onceCreds;
    std::string roots;
    if (!creds && v.tls) {
      auto r = fenwarde::truststore::LoadPEM();
      roots = r ? *r : "";
    }
    auto t1 = clk::now();
    if (!creds) {
      if (v.tls) {
        grpc::SslCredentialsOptions o;
        o.pem_root_certs = std::move(roots);
        creds = grpc::SslCredentials(o);
      } else {
        creds = grpc::InsecureChannelCredentials();
      }
    }
    auto t2 = clk::now();
    std::shared_ptr<grpc::Channel> ch = onceChannel ? onceChannel : makeChannel(creds);
    auto t3 = clk::now();
    if (!onceChannel) connect(ch);
    auto t4 = clk::now();
    auto stub = fenwarde::rpc::NewWebteeClient(ch);
    grpc::ClientContext ctx;
    ctx.AddMetadata(std::string(fenwarde::rpc::kCertHeader), "bench.example.com");
    grpc::CompletionQueue cq;
    ::ReceiveResponse reply;
    void* tag;
    bool ok = false;
    auto stream = stub->PrepareAsyncSendLog(&ctx, &reply, &cq);
    stream->StartCall(&cq);
    cq.Next(&tag, &ok);
    auto t5 = clk::now();
    stream->WritesDone(&cq);
    cq.Next(&tag, &ok);
    grpc::Status status;
    stream->Finish(&status, &cq);
    cq.Next(&tag, &ok);
    auto t6 = clk::now();
    if (!status.ok()) {
      std::fprintf(stderr, "phases: %s: %s\n", v.name.c_str(), fenwarde::rpc::StatusText(status).c_str());
      std::exit(1);
    }
    stream.reset();
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
    stub.reset();
    ch.reset();
    creds.reset();
    auto t7 = clk::now();
    if (i == 0) continue;
    out.roots.push_back(ms(t1 - t0));
    out.credentials.push_back(ms(t2 - t1));
    out.channel.push_back(ms(t3 - t2));
    out.connect.push_back(ms(t4 - t3));
    out.call.push_back(ms(t5 - t4));
    out.close.push_back(ms(t6 - t5));
    out.release.push_back(ms(t7 - t6));
    out.total.push_back(ms(t7 - t0));
  }
  onceChannel.reset();
  if (cache) grpc_ssl_session_cache_destroy(cache);
  return out;
}

// One remote-logged `true` against one local `true`, `runs` pairs taken in
// turn, each side on its own Webtee or runner kept for all runs (as in one
// install); then the phases of the call.
void perCommand(const LogServer& secure, const LogServer& plain, const std::string& roots,
                const std::string& testCA, int runs) {
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  fenwarde::shell::scriptRunner local(devnull);
  RemoteLogger tee(secure.address(), nullptr, seamsFor(true));
  std::vector<double> remoteMs, localMs, diffMs;
  double first = 0;
  for (int i = 0; i < runs + 1; ++i) {
    auto t0 = clk::now();
    auto err = tee.RemoteLogKestova({"true"}, "bench.example.com");
    auto t1 = clk::now();
    auto r = local.Run("true");
    auto t2 = clk::now();
    if (err || !r.Succeeded()) {
      std::fprintf(stderr, "per-command: a run failed\n");
      std::exit(1);
    }
    if (i == 0) {
      first = ms(t1 - t0);  // the install's first remote-logged command
      continue;
    }
    remoteMs.push_back(ms(t1 - t0));
    localMs.push_back(ms(t2 - t1));
    diffMs.push_back(ms(t1 - t0) - ms(t2 - t1));
  }
  ::close(devnull);
  std::printf("per-command: remote-logged `true` over TLS %.2f ms, local `true` %.2f ms: %.2f ms extra "
              "(medians of %d pairs; p90 of the difference %.2f ms; the first remote run %.2f ms)\n",
              median(remoteMs), median(localMs), median(diffMs), runs, percentile(diffMs, 0.9), first);

  const std::string port = std::to_string(secure.port());
  const std::string plainPort = std::to_string(plain.port());
  const std::string name = "localhost:", address = "ipv4:127.0.0.1:";
  const callVariant variants[] = {
      {"A: fresh channel (every run before), the name, TLS, roots read and credentials made per run", name + port,
       true, roots},
      {"B: as A, the address instead of the name", address + port, true, roots},
      {"C: as B, only the test CA trusted", address + port, true, testCA},
      {"D: as B, plaintext", address + plainPort, false, roots},
      {"E: as D, the name", name + plainPort, false, roots},
      {"F: as B, roots and credentials made once", address + port, true, roots, true},
      {"G: as F, TLS sessions resumed", address + port, true, roots, true, true},
      {"H: one channel for all runs (now), connected before them, the name", name + port, true, roots, true, false,
       true},
  };
  for (const auto& v : variants) {
    phases p = timeCalls(v, runs);
    std::printf("phases: %s: roots %.3f credentials %.3f channel %.3f connect %.3f call %.3f close %.3f "
                "release %.3f total %.3f ms (medians of %d; p90 of the total %.3f ms)\n",
                v.name.c_str(), median(p.roots), median(p.credentials), median(p.channel), median(p.connect),
                median(p.call), median(p.close), median(p.release), median(p.total), runs,
                percentile(p.total, 0.9));
  }
}

int client(const std::string& address, bool tls, const std::string& command) {
  RemoteLogger tee(address, nullptr, seamsFor(tls));
  auto err = tee.RemoteLogKestova({command}, "bench.example.com");
  if (err) {
    std::fprintf(stderr, "client: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--client") return client(argv[2], std::string(argv[3]) == "tls", argv[4]);

  long lines = 1000000;
  int runs = 50;
  double gib = 1.0;
  bool memory = true;
  bool throughput = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--lines" && i + 1 < argc) lines = std::atol(argv[++i]);
    else if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "--gib" && i + 1 < argc) gib = std::atof(argv[++i]);
    else if (a == "--skip-memory") memory = false;
    else if (a == "--skip-throughput") throughput = false;
    else {
      std::fprintf(stderr, "usage: %s [--lines N] [--runs N] [--gib X] [--skip-memory] [--skip-throughput]\n",
                   argv[0]);
      return 2;
    }
  }

  fenwarde::testing::TempDir dir;
  auto ca = fenwarde::testing::MakeCA("Bench CA");
  auto cert = fenwarde::testing::MakeServerCert(ca);
  // A bundle the size of a real host's, with the test CA last.
  std::string bundle;
  for (const auto& f : fenwarde::truststore::KnownFiles()) {
    std::FILE* in = std::fopen(f.c_str(), "rb");
    if (!in) continue;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) bundle.append(buf, n);
    std::fclose(in);
    break;
  }
  std::size_t systemRoots = 0;
  for (std::size_t at = 0; (at = bundle.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos; ++at) ++systemRoots;
  if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  auto caFile = dir.Write("ca.pem", bundle + ca.certPem);
  fenwarde::env::Scoped trust("SSL_CERT_FILE", caFile.string());

  LogServerOptions plainOpts;
  plainOpts.record = false;
  LogServerOptions tlsOpts = plainOpts;
  tlsOpts.certPem = cert.certPem;
  tlsOpts.keyPem = cert.keyPem;
  LogServer plain(plainOpts), secure(tlsOpts);

  std::printf("machine: %ld cores; trusted roots: %zu of this host and the test CA (%zu bytes)\n",
              sysconf(_SC_NPROCESSORS_ONLN), systemRoots, bundle.size() + ca.certPem.size());
  const std::string cmd = linesCommand(lines);

  auto testCAFile = dir.Write("test-ca.pem", ca.certPem);
  perCommand(secure, plain, caFile.string(), testCAFile.string(), runs);
  if (!throughput) return 0;

  // Baseline: the same command, output to /dev/null.
  double base = 1e9;
  for (int i = 0; i < 3; ++i) base = std::min(base, runProcess({"/bin/bash", "-c", cmd + " > /dev/null"}));
  std::printf("throughput: %ld lines of 80 bytes; baseline (output to /dev/null) %.3f s\n", lines, base);

  for (bool tls : {false, true}) {
    LogServer& srv = tls ? secure : plain;
    RemoteLogger tee(srv.address(), nullptr, seamsFor(tls));
    double best = 1e9, bestCpu = 1e9;
    for (int i = 0; i < 3; ++i) {
      auto before = srv.LineCount();
      double cpu0 = cpuSeconds();
      auto t0 = clk::now();
      auto err = tee.RemoteLogKestova({cmd}, "bench.example.com");
      double t = seconds(clk::now() - t0);
      bestCpu = std::min(bestCpu, cpuSeconds() - cpu0);
      if (err) {
        std::fprintf(stderr, "run failed: %s\n", err.Message().c_str());
        return 1;
      }
      auto got = srv.LineCount() - before;
      if (got != static_cast<std::uint64_t>(lines)) {
        std::fprintf(stderr, "server received %llu lines, want %ld\n", static_cast<unsigned long long>(got), lines);
        return 1;
      }
      best = std::min(best, t);
    }
    std::printf("  %-9s %9.0f lines/s  (%.3f s, %.1fx the baseline's wall time; %.2f us CPU per line, log server "
                "and command included)\n",
                tls ? "TLS" : "plaintext", lines / best, best, best / base, bestCpu / lines * 1e6);
  }

  // Peak RSS of a runner process (the log server stays in this one).
  if (memory) {
    long long bytes = static_cast<long long>(gib * 1024 * 1024 * 1024);
    std::string big = "yes " + std::string(79, 'x') + " | head -c " + std::to_string(bytes);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    long small = 0, rss = 0;
    runProcess({self, "--client", plain.address(), "plain", "true"}, &small);
    double t = runProcess({self, "--client", plain.address(), "plain", big}, &rss);
    std::printf("memory: peak RSS %.1f MiB streaming %.2f GiB (%.0f lines/s; %.1f MiB for `true`)\n", rss / 1024.0, gib,
                bytes / 80 / t, small / 1024.0);
  }
  return 0;
}
