// Whole-process timing of the command runner: a child writing a large
// output in 64 KiB pieces, through Run (to /dev/null) and Quiet, against the
// same child writing to /dev/null directly. Prints wall times, the ratio to
// the baseline and this process's peak resident memory.
//
//   runner_bench [MiB, default 1024] [repetitions, default 5]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/shell/shell.h"

extern char** environ;

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

long peakRSSKiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The child alone, its standard output on /dev/null.
double baseline(const std::vector<std::string>& argv) {
  auto start = std::chrono::steady_clock::now();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    std::perror("spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  int status;
  ::waitpid(pid, &status, 0);
  return seconds(std::chrono::steady_clock::now() - start);
}

template <typename F>
double timed(F&& f) {
  auto start = std::chrono::steady_clock::now();
  fenwarde::shell::Result r = f();
  double s = seconds(std::chrono::steady_clock::now() - start);
  if (!r.Succeeded()) {
    std::fprintf(stderr, "run failed: %s\n", r.Err.Message().c_str());
    std::exit(1);
  }
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  long mib = argc > 1 ? std::atol(argv[1]) : 1024;
  int reps = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string count = std::to_string(mib * 16);  // 64 KiB pieces
  std::string line = "dd if=/dev/zero bs=64K count=" + count + " status=none";
  std::vector<std::string> direct = {"dd", "if=/dev/zero", "bs=64K", "count=" + count, "status=none"};

  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  fenwarde::shell::scriptRunner toDevNull(devnull);
  fenwarde::shell::scriptRunner runner;
  long rssBefore = peakRSSKiB();

  // The floor of any reader on a pipe: the same child piped into cat.
  std::vector<std::string> piped = {"bash", "-c", line + " | cat >/dev/null"};

  std::vector<double> base, pipe, run, quiet;
  for (int i = 0; i < reps; ++i) {  // interleaved, so drift hits all alike
    base.push_back(baseline(direct));
    pipe.push_back(baseline(piped));
    run.push_back(timed([&] { return toDevNull.Run(line); }));
    quiet.push_back(timed([&] { return runner.Quiet(line); }));
  }
  double b = median(base), p = median(pipe), r = median(run), q = median(quiet);
  std::printf("child: %s (%ld MiB), median of %d\n", line.c_str(), mib, reps);
  std::printf("  baseline (child -> /dev/null) %8.3f s\n", b);
  std::printf("  child | cat >/dev/null        %8.3f s  ratio %.3f\n", p, p / b);
  std::printf("  Run   (-> /dev/null)          %8.3f s  ratio %.3f\n", r, r / b);
  std::printf("  Quiet                         %8.3f s  ratio %.3f\n", q, q / b);
  std::printf("  peak RSS of this process: %ld KiB (before the runs: %ld KiB)\n", peakRSSKiB(), rssBefore);

  // What the runner adds to one short command: starting it, watching for
  // its end and its output's, reaping it.
  std::vector<double> oneBase, oneQuiet;
  for (int i = 0; i < reps * 40; ++i) {
    oneBase.push_back(baseline({"true"}));
    oneQuiet.push_back(timed([&] { return runner.Quiet("true"); }));
  }
  double ob = median(oneBase), oq = median(oneQuiet);
  std::printf("one short command: true, median of %d\n", reps * 40);
  std::printf("  baseline (spawn, wait)        %8.3f ms\n", ob * 1000);
  std::printf("  through the runner, Quiet     %8.3f ms  difference %.3f ms\n", oq * 1000, (oq - ob) * 1000);
  return 0;
}
