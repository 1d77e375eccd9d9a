// Whole-process timing for the benchmark command (bench/run_all.sh): runs a
// command a number of times, one after the other, and prints its median wall
// time and the peak RSS of the process (wait4's resource usage: the largest
// of the process and the children it waited for), the median over the runs
// and the largest.
//
//   procbench [--runs N] [--quiet] [--stdin FILE] [--out FILE] -- COMMAND [ARG...]
//
// --quiet sends the command's output to /dev/null; --stdin gives it a file as
// standard input (default: inherited). Output, one line:
//   runs=N median_ms=X min_ms=X max_ms=X peak_rss_kib=N max_rss_kib=N status=S cpu_ms=X
// (peak_rss_kib: the median of the runs' peaks).
// where status is the last run's exit status (128+signal when killed), and
// cpu_ms the median of the runs' processor time, user and system, with
// that of the children each run waited for.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int usage(const char* self) {
  std::fprintf(stderr, "usage: %s [--runs N] [--quiet] [--stdin FILE] [--out FILE] -- COMMAND [ARG...]\n", self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 1;
  bool quiet = false;
  std::string in, out;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--quiet") quiet = true;
    else if (a == "--stdin" && i + 1 < argc) in = argv[++i];
    else if (a == "--out" && i + 1 < argc) out = argv[++i];
    else return usage(argv[0]);
  }
  if (i >= argc) return usage(argv[0]);
  char** cmd = argv + i;

  std::vector<double> ms;
  std::vector<long> rss;
  std::vector<double> cpu;
  int status = 0;
  for (int r = 0; r < runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("fork");
      return 1;
    }
    if (pid == 0) {
      if (quiet) {
        int fd = ::open("/dev/null", O_WRONLY);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      if (!in.empty()) {
        int fd = ::open(in.c_str(), O_RDONLY);
        if (fd < 0) _exit(126);
        ::dup2(fd, 0);
      }
      ::execvp(cmd[0], cmd);
      std::fprintf(stderr, "procbench: %s: %s\n", cmd[0], std::strerror(errno));
      _exit(127);
    }
    int ws = 0;
    struct rusage ru {};
    while (::wait4(pid, &ws, 0, &ru) < 0) {
      if (errno != EINTR) {
        std::perror("wait4");
        return 1;
      }
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    rss.push_back(ru.ru_maxrss);
    cpu.push_back((ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3);
    status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  }
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  std::size_t n = sorted.size();
  double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  std::sort(rss.begin(), rss.end());
  std::sort(cpu.begin(), cpu.end());
  double cpuMedian = n % 2 ? cpu[n / 2] : (cpu[n / 2 - 1] + cpu[n / 2]) / 2;
  char line[256];
  std::snprintf(line, sizeof line,
                "runs=%zu median_ms=%.3f min_ms=%.3f max_ms=%.3f peak_rss_kib=%ld max_rss_kib=%ld status=%d "
                "cpu_ms=%.3f\n",
                n, median, sorted.front(), sorted.back(), rss[n / 2], rss.back(), status, cpuMedian);
  if (out.empty()) {
    std::fputs(line, stdout);
  } else {
    FILE* f = std::fopen(out.c_str(), "w");
    if (f == nullptr) {
      std::perror(out.c_str());
      return 1;
    }
    std::fputs(line, f);
    std::fclose(f);
  }
  return 0;
}
