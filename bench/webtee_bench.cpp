// Whole-process figures of the remote-logged runner against a log server on
// loopback, each beside a baseline measured in the same run:
//   throughput: 1,000,000 lines of 80 bytes, plaintext and TLS, against the
//               same command with its output to /dev/null;
//   overhead:   `true` through the runner (one TLS handshake) against
//               `bash -c true`;
//   memory:     peak RSS of a runner process streaming 1 GiB of output.
//
// Usage: webtee_bench [--lines N] [--runs N] [--gib X] [--skip-memory]
// (internal: webtee_bench --client ADDRESS tls|plain COMMAND)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/core/env.h"
#include "internal/rpc/logserver.h"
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
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--lines" && i + 1 < argc) lines = std::atol(argv[++i]);
    else if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "--gib" && i + 1 < argc) gib = std::atof(argv[++i]);
    else if (a == "--skip-memory") memory = false;
    else {
      std::fprintf(stderr, "usage: %s [--lines N] [--runs N] [--gib X] [--skip-memory]\n", argv[0]);
      return 2;
    }
  }

  fenwarde::testing::TempDir dir;
  auto ca = fenwarde::testing::MakeCA("Bench CA");
  auto cert = fenwarde::testing::MakeServerCert(ca);
  auto caFile = dir.Write("ca.pem", ca.certPem);
  fenwarde::env::Scoped trust("SSL_CERT_FILE", caFile.string());

  LogServerOptions plainOpts;
  plainOpts.record = false;
  LogServerOptions tlsOpts = plainOpts;
  tlsOpts.certPem = cert.certPem;
  tlsOpts.keyPem = cert.keyPem;
  LogServer plain(plainOpts), secure(tlsOpts);

  std::printf("machine: %ld cores\n", sysconf(_SC_NPROCESSORS_ONLN));
  const std::string cmd = linesCommand(lines);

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

  // Per-run overhead: `true` through the runner (fresh connection and TLS
  // handshake every run) against `bash -c true`.
  {
    RemoteLogger tee(secure.address(), nullptr, seamsFor(true));
    for (int i = 0; i < 3; ++i) (void)tee.RemoteLogKestova({"true"}, "bench.example.com");  // warm-up
    auto t0 = clk::now();
    for (int i = 0; i < runs; ++i) (void)tee.RemoteLogKestova({"true"}, "bench.example.com");
    double per = seconds(clk::now() - t0) / runs;
    t0 = clk::now();
    for (int i = 0; i < runs; ++i) runProcess({"/bin/bash", "-c", "true"});
    double basePer = seconds(clk::now() - t0) / runs;
    std::printf("overhead: `true` over TLS %.2f ms/run, `bash -c true` %.2f ms/run: %.2f ms extra per run\n",
                per * 1e3, basePer * 1e3, (per - basePer) * 1e3);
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
