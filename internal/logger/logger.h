// The process-wide structured logger. Normal mode writes key=value text
// records at info level and above; debug mode writes JSON records with the
// source location at debug level and above. Each record is one write call.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "internal/core/error.h"
#include "internal/core/writer.h"

namespace fenwarde::logger {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

std::string_view LevelName(Level l);

// An attribute value: a text, an integer or a boolean. An error is stored
// as its text.
class Value {
 public:
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(const fenwarde::Error& e) : v_(e.Message()) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned long long i) : v_(static_cast<std::int64_t>(i)) {}

  const std::variant<std::string, std::int64_t, bool>& get() const { return v_; }

 private:
  std::variant<std::string, std::int64_t, bool> v_;
};

struct Attr {
  std::string key;
  Value value;
};

enum class Form {
  Default,  // before InitLogger: "2006/01/02 15:04:05 LEVEL msg key=value"
  Text,
  JSON,
};

class Logger {
 public:
  Logger(std::shared_ptr<Writer> out, Form form, Level minLevel);

  bool Enabled(Level l) const { return l >= minLevel_; }
  void Log(Level l, std::string_view msg, std::span<const Attr> attrs, const std::source_location& loc);

  // Formats a record without writing it; `now` is nanoseconds since the epoch.
  std::string Format(Level l, std::string_view msg, std::span<const Attr> attrs, const std::source_location& loc,
                     std::int64_t nowNanos) const;

 private:
  std::shared_ptr<Writer> out_;
  Form form_;
  Level minLevel_;
};

// Builds the logger and installs it as the process-wide default. Without a
// writer it writes to standard error.
void InitLogger(std::shared_ptr<Writer> out, bool debug);

// The logger in force. Before InitLogger it is the process-default logger
// (standard error, Form::Default, info and above).
std::shared_ptr<Logger> Default();
void SetDefault(std::shared_ptr<Logger> l);

void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {},
         const std::source_location& loc = std::source_location::current());
void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {},
           const std::source_location& loc = std::source_location::current());
void Info(std::string_view msg, std::initializer_list<Attr> attrs = {},
          const std::source_location& loc = std::source_location::current());
void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {},
          const std::source_location& loc = std::source_location::current());
void Error(std::string_view msg, std::initializer_list<Attr> attrs = {},
           const std::source_location& loc = std::source_location::current());

// The install log: while set, every record (debug level included, whatever
// the logger in force shows) also goes there as a JSON record, and so do the
// records of Audit. Null ends it.
void SetInstallLog(std::shared_ptr<Writer> out);
// A record for the install log only (the commands run and how they ended):
// never on the terminal.
void Audit(std::string_view msg, std::initializer_list<Attr> attrs = {},
           const std::source_location& loc = std::source_location::current());

// Where every run appends its records: FENWARDE_INSTALL_LOG, else this.
inline constexpr const char* kInstallLogPath = "/var/log/fenwarde-install.log";
std::string InstallLogPath();

// Opens the install log file for appending: created 0600 when missing, never
// through a symbolic link, without blocking (a FIFO cannot hold it up). What
// is opened must be a regular file owned by `owner` (the installer's user,
// root) with one link; anything else is refused and closed again. An
// existing file is set to 0600. With `existingOnly` (a dry run, which
// changes nothing else) a missing file is not created and one whose mode is
// not 0600 is refused, not changed.
Result<std::shared_ptr<Writer>> OpenInstallLog(const std::string& path, uid_t owner = ::geteuid(),
                                               bool existingOnly = false);
// Why OpenInstallLog with `existingOnly` would refuse the file, without
// opening it; the empty error when it would take it.
fenwarde::Error InstallLogRefusal(const std::string& path, uid_t owner = ::geteuid());

// A source file as records name it: relative to the project root. The build
// maps the build machine's directories away (-fmacro-prefix-map); what a
// compiler cache may still hand back relative to its build directory
// ("../cmd/fenwarde-install/command.cpp") loses its leading "../" and "./".
std::string_view SourcePath(std::string_view file);

// Helpers of the record forms, exposed for tests.
bool NeedsQuoting(std::string_view s);
std::string FormatRFC3339Millis(std::int64_t nowNanos);
std::string FormatRFC3339Nano(std::int64_t nowNanos);
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace fenwarde::logger
