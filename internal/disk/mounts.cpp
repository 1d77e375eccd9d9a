/*
 * Turns the text of the kernel's tables into Partition records without opening any file itself.
 * The list from ParseFilesystems serves as the type filter for both table parsers. These split a
 * line into fields first and decode escapes afterwards, since a decoded mount point may contain
 * blanks. One malformed line fails the whole table, and the entries gathered before it are
 * discarded.
 */
#include "internal/disk/mounts.h"

#include <algorithm>

#include "internal/core/text.h"

namespace fenwarde::disk {
namespace {

// Unlike std::isspace, this ignores the locale and accepts negative char values.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The results are views into `s` and must not outlive its text. Runs of blanks separate once, so
// no field is empty and a blank line yields none.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Passes lines without their newline, including empty ones. The callback cannot stop the walk, so
// the parsers check `err` themselves.
template <typename F>
void forEachLine(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    f(text.substr(start, end - start));
    start = end + 1;
  }
}

// Empty parts are kept: "rw,,x" gives three options, the middle one empty.
std::vector<std::string> splitOpts(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = s.find(',', start);
    out.emplace_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

bool keep(const Partition& p, const std::vector<std::string>& deviceTypes) {
  return p.device != "none" && std::find(deviceTypes.begin(), deviceTypes.end(), p.fstype) != deviceTypes.end();
}

Error invalidLine(std::string_view kind, std::string_view name, std::string_view line) {
  return Error("found invalid " + std::string(kind) + " line in file " + std::string(name) + ": " + text::Quote(line));
}

}  // namespace

std::vector<std::string> ParseFilesystems(std::string_view text) {
  std::vector<std::string> out;
  forEachLine(text, [&](std::string_view line) {
    std::vector<std::string_view> f = fields(line);
    if (f.empty()) return;
    if (f[0] != "nodev") {
      out.emplace_back(f[0]);
    } else if (f.size() == 2 && f[1] == "zfs") {
      // ZFS manages its own devices, so the kernel marks it nodev although it stores data on disk.
      out.emplace_back(f[1]);
    }
  });
  return out;
}

std::string UnescapeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  auto oct = [&](std::size_t k) { return field[k] >= '0' && field[k] <= '7'; };
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A backslash without three octal digits after it is copied unchanged.
    if (field[i] == '\\' && i + 3 < field.size() && oct(i + 1) && oct(i + 2) && oct(i + 3)) {
      // For "\040" this is 0*64 + 4*8 + 0 = 32, a blank. Three digits can reach 511, so the mask
      // below keeps the low byte.
      int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      out += static_cast<char>(v & 0xff);
      i += 3;
      continue;
    }
    out += field[i];
  }
  return out;
}

// mountinfo: "36 35 98:0 /root /mnt opts [optional...] - type source superopts"
fenwarde::Result<std::vector<Partition>> ParseMountinfo(std::string_view text,
                                                        const std::vector<std::string>& deviceTypes,
                                                        std::string_view name) {
  std::vector<Partition> out;
  Error err;
  forEachLine(text, [&](std::string_view line) {
    if (err || fields(line).empty()) return;
    // The number of optional fields varies, so the type and source can only be located from the
    // separator.
    std::size_t sep = line.find(" - ");
    if (sep == std::string_view::npos) {
      err = invalidLine("mountinfo", name, line);
      return;
    }
    std::vector<std::string_view> before = fields(line.substr(0, sep));
    std::vector<std::string_view> after = fields(line.substr(sep + 3));
    // Checked before the type filter, so a malformed line fails even if its entry would have been
    // dropped.
    if (before.size() < 6 || after.size() < 2) {
      err = invalidLine("mountinfo", name, line);
      return;
    }
    Partition p;
    p.device = UnescapeMountField(after[1]);
    p.mountpoint = UnescapeMountField(before[4]);
    p.fstype = std::string(after[0]);
    p.opts = splitOpts(before[5]);
    if (before[3] != "/") p.opts.emplace_back("bind");  // a subtree mounted elsewhere
    if (keep(p, deviceTypes)) out.push_back(std::move(p));
  });
  if (err) return Fail(err);
  return out;
}

// mounts: "source mountpoint type opts freq passno"
fenwarde::Result<std::vector<Partition>> ParseMounts(std::string_view text, const std::vector<std::string>& deviceTypes,
                                                     std::string_view name) {
  std::vector<Partition> out;
  Error err;
  forEachLine(text, [&](std::string_view line) {
    if (err) return;
    std::vector<std::string_view> f = fields(line);
    if (f.empty()) return;
    // The two trailing numbers are not used, so a line without them is accepted.
    if (f.size() < 4) {
      err = invalidLine("mounts", name, line);
      return;
    }
    Partition p;
    p.device = UnescapeMountField(f[0]);
    p.mountpoint = UnescapeMountField(f[1]);
    p.fstype = std::string(f[2]);
    p.opts = splitOpts(f[3]);
    if (keep(p, deviceTypes)) out.push_back(std::move(p));
  });
  if (err) return Fail(err);
  return out;
}

}  // namespace fenwarde::disk
