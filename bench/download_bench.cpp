// Whole-download timing of the agent package download: DownloadAgent of a
// large package from a local HTTPS repository (in this process, loopback),
// against the curl command fetching the same address into the same
// directory. Prints wall times, the ratio to the baseline and how much this
// process's resident memory grew during the downloads (the repository's
// share included).
//
//   download_bench [MiB, default 256] [repetitions, default 5]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/core/env.h"
#include "internal/puppet/puppet.h"
#include "tests/support/https_server.h"
#include "tests/support/support.h"

// Serves a generated body from an in-process HTTPS server and alternates one DownloadAgent call
// with one curl run per repetition, so slow drift of the machine touches both medians. Trust and
// proxy variables are set before the service is built and stay in scope until main returns. The
// memory baseline has to be read before the loop and the peak after it. A failed transfer ends the
// program with status 1.
extern char** environ;

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The field name includes its colon and is matched at the start of a line. std::stol skips the
// blanks after it and stops at the unit, so "VmRSS:   5120 kB" gives 5120. Without a matching line
// the result is -1.
long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

// Sorts its own copy, so the caller's order is kept. An even count takes the upper middle value:
// of 4 values, the third smallest. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double curlOnce(const std::string& ca, const std::string& out, const std::string& url) {
  std::vector<std::string> argv = {"curl", "-sSf", "--noproxy", "*", "--cacert", ca, "-o", out, url};
  std::vector<char*> args;
  // These pointers refer into argv's strings, so argv must stay unchanged until the spawn.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, args.data(), environ) != 0) {
    std::perror("spawn curl");
    std::exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  double s = seconds(std::chrono::steady_clock::now() - start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed\n");
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  int reps = argc > 2 ? std::atoi(argv[2]) : 5;
  std::size_t size = mib << 20;

  fenwarde::testing::TestPKI pki;
  fenwarde::testing::HttpsServer repo(pki);
  repo.SetHandler([size](const fenwarde::testing::SeenRequest&, httplib::Response& res) {
    res.set_content_provider(size, "application/octet-stream",
                             [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                               // One static 64 KiB block is sent again and again, so the server
                               // never holds the whole package and adds little to the measured
                               // memory. The smaller of length and block size keeps the last write
                               // within the announced size.
                               static const std::string chunk(64 * 1024, 'p');
                               return sink.write(chunk.data(), std::min(length, chunk.size()));
                             });
  });
  fenwarde::env::Scoped trust("SSL_CERT_FILE", pki.caFile().string());
  fenwarde::env::Scoped noProxy1("HTTPS_PROXY", std::nullopt);
  fenwarde::env::Scoped noProxy2("https_proxy", std::nullopt);
  fenwarde::testing::TempDir dir;
  std::string url = repo.URL("/openvox/apt/pool/openvox8/o/openvox-agent/pkg.deb");

  fenwarde::config::Config cfg;
  cfg.Opensource = true;
  fenwarde::puppet::Service svc = fenwarde::puppet::NewService(nullptr, nullptr, cfg);

  {
    // Writing 5 resets the kernel's peak resident size (VmHWM) to the current one. The inner block
    // closes the stream, which flushes the write before the baseline is read.
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  long before = statusKiB("VmRSS:");
  std::vector<double> ours, theirs;
  for (int i = 0; i < reps; ++i) {
    std::string dest = (dir.path() / "ours.deb").string();
    auto start = std::chrono::steady_clock::now();
    if (fenwarde::Error e = svc.DownloadAgent(dest, url)) {
      std::fprintf(stderr, "download failed: %s\n", e.Message().c_str());
      return 1;
    }
    ours.push_back(seconds(std::chrono::steady_clock::now() - start));
    // A file of the wrong size would make the timing meaningless, so it ends the run.
    if (fs::file_size(dest) != size) return 1;
    fs::remove(dest);

    std::string out = (dir.path() / "curl.deb").string();
    theirs.push_back(curlOnce(pki.caFile().string(), out, url));
    fs::remove(out);
  }
  // Covers all repetitions but not curl, which runs in its own process.
  long peak = statusKiB("VmHWM:");
  double b = median(theirs), o = median(ours);
  std::printf("%zu MiB, median of %d: curl command %.3f s, DownloadAgent %.3f s (%.2fx), "
              "resident memory growth %.1f MiB\n",
              mib, reps, b, o, o / b, (peak - before) / 1024.0);
  return 0;
}
