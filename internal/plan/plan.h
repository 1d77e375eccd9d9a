// The plan of a dry run: what the install would do on this host, recorded
// by the install's own operations instead of done, and printed. The agent
// service and the provisioner, given a Plan and the Recorder as their
// runner, describe every command, file, download and request in the order
// the install would make them, with the very command lines and file
// contents the install uses.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shell/shell.h"

namespace fenwarde::plan {

enum class Kind { Command, File, Directory, Remove, Move, Copy, Download, Request, Note };

struct Entry {
  Kind kind = Kind::Note;
  // The step it belongs to; empty between the steps.
  std::string step;
  // Command: the line; Note: the text; Request: the URL; Download: the URL;
  // File, Directory, Remove: the path.
  std::string text;
  // Command: what stands in its way now (a package lock held); Request and
  // Download: why it is not made now.
  std::string note;

  // File: the new content, and what is at the path now.
  std::string content;
  bool existed = false;
  std::optional<std::string> old;  // the existing file's content, when readable
  std::string oldProblem;          // why it is not (a directory, unreadable, a link)
  unsigned oldMode = 0;
  unsigned mode = 0644;            // a new file's mode (a directory's, for Directory)
  bool exactMode = false;          // the file gets `mode` whatever the old one had
  bool secret = false;             // the existing content is neither read nor shown

  // Download: where the package goes and the SHA-256 it must have (none:
  // not pinned). Move, Copy: where `text` goes (Copy: with `mode`).
  std::string destination;
  std::optional<std::string> sha256;

  // Request: the method.
  std::string method;
};

// A check made now, read only: the host, the Puppet server, the agent's
// state, the package lock.
struct Check {
  bool ok = true;
  std::string text;
};

class Plan {
 public:
  // Entries recorded from now on belong to the step `caption` (empty:
  // between the steps).
  void Step(std::string caption);

  void Command(std::string_view line);
  // A file the install writes whole; the existing one is read now for the
  // comparison. `exactMode`: the mode the file gets whatever the old one
  // had (else a new file gets 0644 less the umask and an existing one keeps
  // its mode). `secret`: the file may hold a secret (a challenge password),
  // so the existing one is not read and the caller passes the new content
  // with the secret replaced by a placeholder.
  void File(const std::string& path, std::string_view content, std::optional<unsigned> exactMode = std::nullopt,
            bool secret = false);
  // The install moves `from` aside to `to`.
  void Move(const std::string& from, const std::string& to, std::string note);
  // The install copies the file `from` to `to` with `mode`; its content is
  // not shown (a private key may be among them).
  void Copy(const std::string& from, const std::string& to, unsigned mode);
  // A directory the install makes itself when missing.
  void Directory(const std::string& path, unsigned mode);
  void Remove(const std::string& path);
  void Download(std::string url, std::string destination, std::optional<std::string> sha256);
  void Request(std::string method, std::string url, std::string note);
  void Note(std::string text);
  void AddCheck(bool ok, std::string text);

  // Called with each command line as it is recorded; what it returns (a
  // held package lock, say) is shown with the command.
  std::function<std::string(std::string_view line)> commandNote;

  const std::vector<Entry>& Entries() const { return entries_; }
  const std::vector<Check>& Checks() const { return checks_; }

 private:
  Entry& add(Kind kind, std::string text);

  std::string step_;
  std::vector<Entry> entries_;
  std::vector<Check> checks_;
};

// A Runner that runs nothing: every command line goes into the plan and
// "succeeds" without output.
class Recorder final : public shell::Runner {
 public:
  explicit Recorder(Plan& plan) : plan_(plan) {}
  shell::Result Capture(std::string_view commandLine) override;
  shell::Result Quiet(std::string_view commandLine) override;
  shell::Result Run(std::string_view commandLine) override;

 private:
  Plan& plan_;
};

// The services the plan's commands stop ("puppet resource service NAME
// ensure=stopped ..."), in order.
std::vector<std::string> StoppedServices(const Plan& plan);

// The checks and the plan as the dry run prints them: the checks, the
// entries step by step, the services stopped.
std::string Render(const Plan& plan);
// The checks alone.
std::string RenderChecks(const Plan& plan);

// The lines of a text, each with its line feed (the last may have none).
std::vector<std::string_view> SplitLines(std::string_view text);

// A unified diff (as "diff -u" writes it, three lines of context) that
// turns `oldText` into `newText`; empty when they are equal. The headers
// name `oldName` and `newName`. Minimal for the files the install writes;
// beyond a few million line pairs it replaces the differing middle whole.
std::string UnifiedDiff(std::string_view oldText, std::string_view newText, std::string_view oldName,
                        std::string_view newName);

}  // namespace fenwarde::plan
