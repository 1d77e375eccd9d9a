/*
 * Formats log records and sends them to two independent destinations: the default logger and,
 * while one is set, the install log. Each sits in an atomic shared pointer, so it can be replaced
 * while other threads log, and a thread that has loaded the old logger keeps it alive until it is
 * done. Log offers a record to both, Audit to the install log only; each logger filters by its own
 * level, formats the record, then writes it under one shared mutex. The rest checks and opens the
 * install log file, whose writer the caller passes to SetInstallLog.
 */
#include "internal/logger/logger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <atomic>
#include <chrono>
#include <mutex>

#include "internal/core/file.h"
#include "internal/core/text.h"

namespace fenwarde::logger {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only by a value outside the four enumerators, which can be made by a cast.
  return "INFO";
}

namespace {

// One lock for every record of every logger, so that records from different
// threads never interleave, even across a replacement of the default.
std::mutex gWriteMu;

// Splits the time in the host's zone and also hands back the offset from UTC in seconds.
// localtime_r fills a struct of the caller's, so threads formatting at once share no buffer.
struct tm LocalTime(std::int64_t nowNanos, long* offsetSeconds) {
  time_t secs = static_cast<time_t>(nowNanos / 1000000000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  *offsetSeconds = tm.tm_gmtoff;
  return tm;
}

// The sign is taken off first so that the divisions work on a positive number: -12600 gives 3
// hours and 210 % 60 = 30 minutes, hence "-03:30".
std::string ZoneSuffix(long off) {
  if (off == 0) return "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
}

std::string ValueText(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else {
          return std::to_string(x);
        }
      },
      v.get());
}

void AppendTextValue(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += text::Quote(s);
  } else {
    out += s;
  }
}

void AppendTextAttrs(std::string& out, std::span<const Attr> attrs) {
  for (const auto& a : attrs) {
    out += ' ';
    AppendTextValue(out, a.key);
    out += '=';
    // Only texts can hold spaces, quotes or equals signs; numbers and booleans are appended
    // without the quoting check.
    if (std::holds_alternative<std::string>(a.value.get())) {
      AppendTextValue(out, std::get<std::string>(a.value.get()));
    } else {
      out += ValueText(a.value);
    }
  }
}

// "void ns::f(int)" -> "ns::f"; lambdas keep their enclosing function.
std::string FunctionName(const char* pretty) {
  std::string_view s(pretty);
  // The argument list has to go first, because its types may contain spaces. Searching "void
  // ns::f(const char*)" for the last space before cutting would leave "char*)".
  auto paren = s.find('(');
  if (paren != std::string_view::npos) s = s.substr(0, paren);
  auto space = s.rfind(' ');
  if (space != std::string_view::npos) s = s.substr(space + 1);
  return std::string(s);
}

std::shared_ptr<Logger> MakeDefault() {
  // The empty deleter keeps the shared pointer from deleting the standard error writer, which it
  // does not own.
  return std::make_shared<Logger>(std::shared_ptr<Writer>(&Stderr(), [](Writer*) {}), Form::Default, Level::Info);
}

// Never destroyed: detached threads (the signal receiver, a command's
// killer) may still log while the process exits and runs its destructors.
std::atomic<std::shared_ptr<Logger>>& Slot() {
  static auto* slot = new std::atomic<std::shared_ptr<Logger>>(MakeDefault());
  return *slot;
}

}  // namespace

// Strips leading steps in any mix and number, so "../.././a/b.cpp" becomes "a/b.cpp"; those
// further inside the path stay. The result is a view into the argument and must not outlive its
// text.
std::string_view SourcePath(std::string_view file) {
  for (;;) {
    if (file.starts_with("../")) {
      file.remove_prefix(3);
    } else if (file.starts_with("./")) {
      file.remove_prefix(2);
    } else {
      return file;
    }
  }
}

bool NeedsQuoting(std::string_view s) {
  // An empty text is quoted so that a record shows key="" and not a bare key= with nothing after
  // it.
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // These are the characters that would blur where a key or value ends, plus the ASCII control
      // characters, among them the newline that ends a record.
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7f) return true;
      ++i;
      continue;
    }
    auto r = text::DecodeRune(s, i);
    // U+FFFD is quoted even when it is validly encoded, just like a broken sequence. U+0085 and
    // U+00A0 are a line break and a space outside ASCII.
    if (!r.valid || r.value == 0xFFFD || r.value == 0x85 || r.value == 0xA0 || !text::IsPrint(r.value)) return true;
    i += r.size;
  }
  return false;
}

std::string FormatRFC3339Millis(std::int64_t nowNanos) {
  long off = 0;
  struct tm tm = LocalTime(nowNanos, &off);
  // The rest is cut off, not rounded: 234567890 ns past the second gives 234. Rounding up could
  // yield 1000, which does not fit three digits.
  int millis = static_cast<int>((nowNanos % 1000000000) / 1000000);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, millis, ZoneSuffix(off));
}

std::string FormatRFC3339Nano(std::int64_t nowNanos) {
  long off = 0;
  struct tm tm = LocalTime(nowNanos, &off);
  // Padding to nine digits keeps the leading zeros that give the fraction its value: 5000000 ns
  // becomes "005000000" and, once trimmed, "005". A whole second trims to nothing, and the point
  // is then left out too.
  std::string frac = fmt::format("{:09}", nowNanos % 1000000000);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac.empty() ? "" : ".", frac, ZoneSuffix(off));
}

// The false leaves HTML characters as they are, unlike jsonString of the report code, which passes
// true.
void AppendJSONString(std::string& out, std::string_view s) { text::AppendJSONString(out, s, false); }

Logger::Logger(std::shared_ptr<Writer> out, Form form, Level minLevel)
    : out_(std::move(out)), form_(form), minLevel_(minLevel) {}

std::string Logger::Format(Level l, std::string_view msg, std::span<const Attr> attrs,
                           const std::source_location& loc, std::int64_t nowNanos) const {
  std::string out;
  out.reserve(128);
  switch (form_) {
    case Form::Default: {
      long off = 0;
      struct tm tm = LocalTime(nowNanos, &off);
      out += fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                         tm.tm_hour, tm.tm_min, tm.tm_sec);
      out += LevelName(l);
      out += ' ';
      // This form appends the message as it is, whereas Form::Text quotes it when needed.
      out += msg;
      AppendTextAttrs(out, attrs);
      break;
    }
    case Form::Text:
      out += "time=";
      out += FormatRFC3339Millis(nowNanos);
      out += " level=";
      out += LevelName(l);
      out += " msg=";
      AppendTextValue(out, msg);
      AppendTextAttrs(out, attrs);
      break;
    case Form::JSON:
      // Time and level are appended without escaping because they consist of digits, fixed
      // punctuation and fixed words. The function, file, message, keys and text values do go
      // through AppendJSONString.
      out += "{\"time\":\"";
      out += FormatRFC3339Nano(nowNanos);
      out += "\",\"level\":\"";
      out += LevelName(l);
      out += "\",\"source\":{\"function\":";
      AppendJSONString(out, FunctionName(loc.function_name()));
      out += ",\"file\":";
      AppendJSONString(out, SourcePath(loc.file_name()));
      out += ",\"line\":";
      out += std::to_string(loc.line());
      out += "},\"msg\":";
      AppendJSONString(out, msg);
      for (const auto& a : attrs) {
        out += ',';
        AppendJSONString(out, a.key);
        out += ':';
        if (std::holds_alternative<std::string>(a.value.get())) {
          AppendJSONString(out, std::get<std::string>(a.value.get()));
        } else {
          // Integers and booleans stay unquoted, so a reader of the JSON gets them as numbers and
          // booleans.
          out += ValueText(a.value);
        }
      }
      out += '}';
      break;
  }
  // The newline belongs to the record, so text and line end go out in the same Write.
  out += '\n';
  return out;
}

void Logger::Log(Level l, std::string_view msg, std::span<const Attr> attrs, const std::source_location& loc) {
  if (!Enabled(l)) return;
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // Formatting happens before the lock is taken, so threads wait only for each other's writes.
  // Records of two threads may therefore appear slightly out of time order.
  std::string rec = Format(l, msg, attrs, loc, now);
  std::lock_guard lock(gWriteMu);
  (void)out_->Write(rec);
}

void InitLogger(std::shared_ptr<Writer> out, bool debug) {
  if (!out) out = std::shared_ptr<Writer>(&Stderr(), [](Writer*) {});
  SetDefault(std::make_shared<Logger>(std::move(out), debug ? Form::JSON : Form::Text,
                                      debug ? Level::Debug : Level::Info));
}

std::shared_ptr<Logger> Default() { return Slot().load(); }

namespace {
std::atomic<std::shared_ptr<Logger>>& InstallLogSlot() {
  static auto* slot = new std::atomic<std::shared_ptr<Logger>>();  // never destroyed, as Slot()
  return *slot;
}
}  // namespace

void SetInstallLog(std::shared_ptr<Writer> out) {
  // Debug is the lowest of the four levels, so the install log's own filter lets them all through.
  // A null writer stores a null logger, which Log and Audit take as no install log.
  InstallLogSlot().store(out ? std::make_shared<Logger>(std::move(out), Form::JSON, Level::Debug) : nullptr);
}

void Audit(std::string_view msg, std::initializer_list<Attr> attrs, const std::source_location& loc) {
  // Without an install log the record is dropped. The loaded pointer keeps the logger alive for
  // this call even if SetInstallLog replaces it meanwhile.
  if (auto il = InstallLogSlot().load()) il->Log(Level::Info, msg, std::span<const Attr>(attrs.begin(), attrs.size()), loc);
}

namespace {

std::string fileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a directory";
  return "not a regular file";
}

}  // namespace

std::string InstallLogPath() {
  const char* set = std::getenv("FENWARDE_INSTALL_LOG");
  // A variable that is set but empty counts as unset and gives the built-in path.
  return set != nullptr && *set != '\0' ? std::string(set) : std::string(kInstallLogPath);
}

namespace {
// What is at the path, for the install log: a regular file owned by `owner`
// with one link (and, when `exactMode`, mode 0600), or why not.
fenwarde::Error checkInstallLog(const struct stat& st, const std::string& path, uid_t owner, bool exactMode) {
  auto refuse = [&](const std::string& why) { return fenwarde::Error("refusing the install log " + path + ": " + why); };
  if (!S_ISREG(st.st_mode)) return refuse("it is " + fileKind(st.st_mode) + ", not a regular file");
  if (st.st_uid != owner) {
    return refuse("it is owned by uid " + std::to_string(st.st_uid) + ", not by uid " + std::to_string(owner));
  }
  // A hard link would have the installer append to another file as well.
  if (st.st_nlink != 1) return refuse("it has " + std::to_string(st.st_nlink) + " links");
  // The mask includes the setuid, setgid and sticky bits, so a file of mode 04600 is refused as
  // well.
  if (exactMode && (st.st_mode & 07777) != 0600) {
    return refuse(fmt::format("its mode is {:04o}, not 0600", st.st_mode & 07777));
  }
  return {};
}
}  // namespace

fenwarde::Error InstallLogRefusal(const std::string& path, uid_t owner) {
  struct stat st {};
  // lstat looks at a symbolic link itself, not at its target, so a link is refused as not a
  // regular file, in keeping with O_NOFOLLOW in OpenInstallLog. A missing file comes back as a
  // stat error.
  if (::lstat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  return checkInstallLog(st, path, owner, true);
}

Result<std::shared_ptr<Writer>> OpenInstallLog(const std::string& path, uid_t owner, bool existingOnly) {
  // Without blocking: a FIFO planted at the path must not hold the
  // installer in open() (with no reader it fails at once; with one, fstat
  // below refuses it). Never through a symbolic link.
  int fd = ::open(path.c_str(),
                  O_WRONLY | O_APPEND | (existingOnly ? 0 : O_CREAT) | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                  0600);
  if (fd < 0) return Fail(PathError("open", path, errno));
  struct stat st {};
  // The checks use the open descriptor, not the path, so they describe the very file that will be
  // written even if the path is changed in between.
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so it is saved before the descriptor is released.
    int err = errno;
    ::close(fd);
    return Fail(PathError("stat", path, err));
  }
  // For a dry run the mode must already be 0600, so the chmod below is never reached with a change
  // to make. Otherwise the mode is left out of the check and corrected afterwards.
  if (fenwarde::Error refused = checkInstallLog(st, path, owner, existingOnly)) {
    ::close(fd);
    return Fail(refused);
  }
  // This comes after the owner and link checks, so a refused file keeps its mode. An accepted one
  // of mode 0644 is narrowed to 0600.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(PathError("chmod", path, err));
  }
  int flags = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK was wanted only for open, so the other flags are kept and it is cleared. A failure
  // here is ignored and the log is still used.
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Kept open for the life of the process; not inherited by commands.
  return std::shared_ptr<Writer>(std::make_shared<FdWriter>(fd));
}

void SetDefault(std::shared_ptr<Logger> l) { Slot().store(std::move(l)); }

// The two destinations filter separately: with the default logger at info, a debug record is left
// out there but still reaches the install log.
void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs, const std::source_location& loc) {
  auto lg = Default();
  std::span<const Attr> list(attrs.begin(), attrs.size());
  lg->Log(l, msg, list, loc);
  if (auto il = InstallLogSlot().load()) il->Log(l, msg, list, loc);
}
// This and the three wrappers below pass loc on explicitly. Left to its default, it would name the
// wrapper as the source and not the code that called it.
void Debug(std::string_view msg, std::initializer_list<Attr> attrs, const std::source_location& loc) {
  Log(Level::Debug, msg, attrs, loc);
}
void Info(std::string_view msg, std::initializer_list<Attr> attrs, const std::source_location& loc) {
  Log(Level::Info, msg, attrs, loc);
}
void Warn(std::string_view msg, std::initializer_list<Attr> attrs, const std::source_location& loc) {
  Log(Level::Warn, msg, attrs, loc);
}
void Error(std::string_view msg, std::initializer_list<Attr> attrs, const std::source_location& loc) {
  Log(Level::Error, msg, attrs, loc);
}

}  // namespace fenwarde::logger
