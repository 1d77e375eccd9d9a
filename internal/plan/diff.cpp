// The unified diffs of the dry run, written here rather than by diff(1):
// the static binary needs nothing from the host, and a dry run starts no
// program.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "internal/plan/plan.h"

namespace fenwarde::plan {

std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t nl = s.find('\n', i);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(i));
      break;
    }
    out.push_back(s.substr(i, nl - i + 1));
    i = nl + 1;
  }
  return out;
}

namespace {

struct Op {
  char c;  // ' ' kept, '-' removed, '+' added
  std::string_view line;
  std::size_t oldLine, newLine;  // lines of each side before this one
};

// Beyond this many line pairs in the differing middle, it is replaced whole
// instead of compared (the table would need too much memory).
constexpr std::size_t kMaxCells = std::size_t{1} << 22;

std::vector<Op> editScript(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::size_t n = a.size(), m = b.size();
  std::size_t pre = 0;
  while (pre < n && pre < m && a[pre] == b[pre]) ++pre;
  std::size_t suf = 0;
  while (suf < n - pre && suf < m - pre && a[n - 1 - suf] == b[m - 1 - suf]) ++suf;
  std::vector<Op> ops;
  std::size_t i = 0, j = 0;
  auto keep = [&] { ops.push_back({' ', a[i], i, j}), ++i, ++j; };
  auto del = [&] { ops.push_back({'-', a[i], i, j}), ++i; };
  auto ins = [&] { ops.push_back({'+', b[j], i, j}), ++j; };
  while (i < pre) keep();
  std::size_t N = n - pre - suf, M = m - pre - suf;
  if (N > 0 && M > 0 && (N + 1) * (M + 1) <= kMaxCells) {
    // L[x][y]: the longest common subsequence of the remaining lines from
    // a[pre + x] and b[pre + y] on.
    std::vector<std::uint32_t> L((N + 1) * (M + 1), 0);
    auto at = [&](std::size_t x, std::size_t y) -> std::uint32_t& { return L[x * (M + 1) + y]; };
    for (std::size_t x = N; x-- > 0;) {
      for (std::size_t y = M; y-- > 0;) {
        at(x, y) = a[pre + x] == b[pre + y] ? at(x + 1, y + 1) + 1 : std::max(at(x + 1, y), at(x, y + 1));
      }
    }
    std::size_t x = 0, y = 0;
    while (x < N || y < M) {
      if (x < N && y < M && a[pre + x] == b[pre + y] && at(x, y) == at(x + 1, y + 1) + 1) {
        keep(), ++x, ++y;
      } else if (x < N && (y == M || at(x + 1, y) >= at(x, y + 1))) {
        del(), ++x;  // removals before additions, as diff writes them
      } else {
        ins(), ++y;
      }
    }
  } else {
    for (std::size_t x = 0; x < N; ++x) del();
    for (std::size_t y = 0; y < M; ++y) ins();
  }
  while (i < n) keep();
  return ops;
}

std::string range(std::size_t before, std::size_t count) {
  // diff's form: the first line and the count; a count of 1 is left out; an
  // empty range names the line before it.
  if (count == 0) return fmt::format("{},0", before);
  if (count == 1) return fmt::format("{}", before + 1);
  return fmt::format("{},{}", before + 1, count);
}

}  // namespace

std::string UnifiedDiff(std::string_view oldText, std::string_view newText, std::string_view oldName,
                        std::string_view newName) {
  if (oldText == newText) return "";
  constexpr std::size_t ctx = 3;
  auto a = SplitLines(oldText);
  auto b = SplitLines(newText);
  std::vector<Op> ops = editScript(a, b);
  std::string out = fmt::format("--- {}\n+++ {}\n", oldName, newName);
  std::size_t k = 0;
  while (k < ops.size()) {
    while (k < ops.size() && ops[k].c == ' ') ++k;
    if (k == ops.size()) break;
    // A hunk: context before the first change, then changes as long as no
    // more than two contexts' worth of kept lines separate them.
    std::size_t start = k >= ctx ? k - ctx : 0;
    std::size_t end = k;  // one past the last change
    std::size_t scan = k;
    while (scan < ops.size()) {
      if (ops[scan].c != ' ') {
        end = scan + 1;
        ++scan;
        continue;
      }
      std::size_t run = scan;
      while (run < ops.size() && ops[run].c == ' ') ++run;
      if (run == ops.size() || run - scan > 2 * ctx) break;
      scan = run;
    }
    std::size_t stop = std::min(ops.size(), end + ctx);
    std::size_t oldCount = 0, newCount = 0;
    for (std::size_t x = start; x < stop; ++x) {
      if (ops[x].c != '+') ++oldCount;
      if (ops[x].c != '-') ++newCount;
    }
    out += fmt::format("@@ -{} +{} @@\n", range(ops[start].oldLine, oldCount), range(ops[start].newLine, newCount));
    for (std::size_t x = start; x < stop; ++x) {
      std::string_view line = ops[x].line;
      out += ops[x].c;
      if (!line.empty() && line.back() == '\n') {
        out += line;
      } else {
        out += line;
        out += "\n\\ No newline at end of file\n";
      }
    }
    k = stop;
  }
  return out;
}

}  // namespace fenwarde::plan
