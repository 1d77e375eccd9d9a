/*
 * Records install operations as a list of entries and turns that list into the printed dry run.
 * Recording methods append through add, which stamps the caption last set by Step, so the order of
 * calls is the order of the output. File, Copy and Remove look at their paths while recording,
 * whereas rendering works from the stored entries alone, so the text shows the host as it was when
 * each entry was made. Recorder feeds command lines into the same list, from which StoppedServices
 * later picks out the service stops.
 */
#include "internal/plan/plan.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "internal/core/file.h"
#include "internal/shell/words.h"

namespace fenwarde::plan {

// The reference points into entries_ and is good only until the next add, which may reallocate the
// vector. Fill in the entry before recording another.
Entry& Plan::add(Kind kind, std::string text) {
  Entry& e = entries_.emplace_back();
  e.kind = kind;
  e.step = step_;
  e.text = std::move(text);
  return e;
}

void Plan::Step(std::string caption) { step_ = std::move(caption); }

void Plan::Command(std::string_view line) {
  Entry& e = add(Kind::Command, std::string(line));
  // An empty std::function throws when called, hence the test. The hook must not record into this
  // plan, since that could move the entry e refers to.
  if (commandNote) e.note = commandNote(line);
}

namespace {
// The process's file-creation mask. Read while nothing else creates files:
// a dry run makes none.
unsigned currentUmask() {
  // umask can only be read by setting it, so a value is put in and the old mask restored at once.
  // Other threads share the mask and would see 022 in between.
  mode_t m = ::umask(022);
  ::umask(m);
  return m;
}
}  // namespace

void Plan::File(const std::string& path, std::string_view content, std::optional<unsigned> exactMode, bool secret) {
  Entry& e = add(Kind::File, path);
  e.content = std::string(content);
  e.exactMode = exactMode.has_value();
  // Only the default mode is reduced by the umask: 0644 under a mask of 027 becomes 0640, while an
  // exact mode is recorded as given.
  e.mode = exactMode ? *exactMode : 0644 & ~currentUmask();
  e.secret = secret;
  struct stat st {};
  // lstat looks at a link itself, not its target, so a link can be reported as such. ENOENT alone
  // means a new file; another error, such as a directory that may not be searched, counts as
  // something existing with a problem.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      e.existed = true;
      e.oldProblem = ErrnoText(errno);
    }
    return;
  }
  e.existed = true;
  // Drops the file type bits and keeps the permissions with setuid, setgid and sticky.
  e.oldMode = st.st_mode & 07777;
  if (S_ISLNK(st.st_mode)) {
    e.oldProblem = "a symbolic link, which is replaced by the file";
  } else if (S_ISDIR(st.st_mode)) {
    e.oldProblem = "a directory: the write would fail";
  } else if (!S_ISREG(st.st_mode)) {
    e.oldProblem = "not a regular file";
  }
  // Returning here leaves old without a value, which later suppresses the diff. It also keeps
  // special files from being opened; opening a FIFO could block.
  if (!e.oldProblem.empty() || secret) return;
  auto old = ReadFile(path);
  if (old) {
    e.old = std::move(*old);
  } else {
    e.oldProblem = "it cannot be read: " + old.error().Message();
  }
}

// The umask is taken off as mkdir would do it: 0777 under 022 is shown as 0755.
void Plan::Directory(const std::string& path, unsigned mode) { add(Kind::Directory, path).mode = mode & ~currentUmask(); }

void Plan::Move(const std::string& from, const std::string& to, std::string note) {
  Entry& e = add(Kind::Move, from);
  e.destination = to;
  e.note = std::move(note);
}

void Plan::Copy(const std::string& from, const std::string& to, unsigned mode) {
  Entry& e = add(Kind::Copy, from);
  e.destination = to;
  e.mode = mode;
  struct stat st {};
  // With lstat, a dangling link at the destination still counts as something to replace.
  e.existed = ::lstat(to.c_str(), &st) == 0;
}

void Plan::Remove(const std::string& path) {
  Entry& e = add(Kind::Remove, path);
  struct stat st {};
  e.existed = ::lstat(path.c_str(), &st) == 0;
}

void Plan::Download(std::string url, std::string destination, std::optional<std::string> sha256) {
  Entry& e = add(Kind::Download, std::move(url));
  e.destination = std::move(destination);
  e.sha256 = std::move(sha256);
}

void Plan::Request(std::string method, std::string url, std::string note) {
  Entry& e = add(Kind::Request, std::move(url));
  e.method = std::move(method);
  e.note = std::move(note);
}

void Plan::Note(std::string text) { add(Kind::Note, std::move(text)); }

void Plan::AddCheck(bool ok, std::string text) { checks_.push_back(Check{ok, std::move(text)}); }

shell::Result Recorder::Capture(std::string_view commandLine) {
  plan_.Command(commandLine);
  // The default Result counts as success, so the calling install code goes on to its next step and
  // the plan gets recorded to the end.
  return {};
}
shell::Result Recorder::Quiet(std::string_view commandLine) {
  plan_.Command(commandLine);
  return {};
}
shell::Result Recorder::Run(std::string_view commandLine) {
  plan_.Command(commandLine);
  return {};
}

// Works on the recorded text, split into words as program, "resource", "service", name, then
// attributes. Lines that cannot be split or have fewer than five words are passed over. A service
// stopped twice is listed twice.
std::vector<std::string> StoppedServices(const Plan& plan) {
  std::vector<std::string> out;
  for (const Entry& e : plan.Entries()) {
    if (e.kind != Kind::Command) continue;
    auto words = shell::SplitWords(e.text);
    if (!words || words->size() < 5) continue;
    const auto& w = *words;
    std::string_view program = w[0];
    // Compares the base name only, so /opt/puppetlabs/bin/puppet matches just as a bare puppet
    // does.
    if (auto slash = program.find_last_of('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
    if (program != "puppet" || w[1] != "resource" || w[2] != "service") continue;
    bool stops = false;
    // Attributes start at index 4, after the name, and ensure=stopped may stand anywhere among
    // them.
    for (std::size_t i = 4; i < w.size(); ++i) stops = stops || w[i] == "ensure=stopped";
    if (stops) out.push_back(w[3]);
  }
  return out;
}

namespace {

// Indents a block line by line. A last line without a line feed gets one, so the next entry starts
// on its own line, and a marker tells the reader that the feed is not in the content.
void appendIndented(std::string& out, std::string_view text, std::string_view indent) {
  for (std::string_view line : SplitLines(text)) {
    out += indent;
    if (!line.empty() && line.back() == '\n') {
      out += line;
    } else {
      out += line;
      out += "\n";
      out += indent;
      out += "(no line feed at the end)\n";
    }
  }
}

std::string octal(unsigned mode) { return fmt::format("{:04o}", mode); }

void renderEntry(std::string& out, const Entry& e, std::string_view indent) {
  std::string detail = std::string(indent) + "  ";
  switch (e.kind) {
    case Kind::Command:
      out += fmt::format("{}$ {}\n", indent, e.text);
      if (!e.note.empty()) out += fmt::format("{}{}\n", detail, e.note);
      break;
    case Kind::Note:
      out += fmt::format("{}{}\n", indent, e.text);
      break;
    case Kind::Request:
      out += fmt::format("{}{} {}\n", indent, e.method, e.text);
      if (!e.note.empty()) out += fmt::format("{}{}\n", detail, e.note);
      break;
    case Kind::Download:
      out += fmt::format("{}download {}\n", indent, e.text);
      out += fmt::format("{}to {}\n", detail, e.destination);
      if (e.sha256) {
        out += fmt::format("{}SHA-256 pinned: {} (another digest is refused before any package tool sees it)\n",
                           detail, *e.sha256);
      } else {
        out += fmt::format("{}not pinned in this build: the package would be installed unchecked\n", detail);
      }
      break;
    case Kind::Directory:
      out += fmt::format("{}create directory {}, mode {}\n", indent, e.text, octal(e.mode));
      break;
    case Kind::Remove:
      if (e.existed) {
        out += fmt::format("{}remove {}\n", indent, e.text);
      } else {
        out += fmt::format("{}remove {}: not there, nothing to remove\n", indent, e.text);
      }
      break;
    case Kind::Copy:
      out += fmt::format("{}copy {} to {}, mode {}{}\n", indent, e.text, e.destination, octal(e.mode),
                         e.existed ? " (replaces the file there)" : "");
      break;
    case Kind::Move:
      out += fmt::format("{}move {} aside to {}\n", indent, e.text, e.destination);
      if (!e.note.empty()) out += fmt::format("{}{}\n", detail, e.note);
      break;
    case Kind::File: {
      // The order of these tests matters. A secret file's old content was never read, so it must
      // be settled before the comparison, and a recorded problem likewise means there is nothing
      // to compare.
      if (!e.existed) {
        out += fmt::format("{}write {}: a new file, mode {}\n", indent, e.text, octal(e.mode));
      } else if (e.secret) {
        out += fmt::format("{}write {}: replaces the existing file, mode {} (its content is not shown: it may hold "
                           "a secret)\n",
                           indent, e.text, octal(e.mode));
      } else if (!e.oldProblem.empty()) {
        out += fmt::format("{}write {}: replaces what is there now ({})\n", indent, e.text, e.oldProblem);
      } else if (e.old && *e.old == e.content && (!e.exactMode || e.oldMode == e.mode)) {
        out += fmt::format("{}write {}: unchanged, the file has this content already\n", indent, e.text);
      } else if (e.exactMode) {
        out += fmt::format("{}write {}: replaces the existing file, mode {}\n", indent, e.text, octal(e.mode));
      } else {
        out += fmt::format("{}write {}: replaces the existing file (its mode {} and owner are kept)\n", indent,
                           e.text, octal(e.oldMode));
      }
      if (e.content.empty()) {
        out += detail + "(empty)\n";
      } else {
        appendIndented(out, e.content, detail);
      }
      // old has a value only for a regular file that was read and is not secret, so new files,
      // links and secrets get no diff. A change of mode alone gets none either.
      if (e.old && *e.old != e.content) {
        out += fmt::format("{}changes against the existing file:\n", detail);
        appendIndented(out, UnifiedDiff(*e.old, e.content, e.text, e.text + " (planned)"), detail);
      }
      break;
    }
  }
}

}  // namespace

std::string RenderChecks(const Plan& plan) {
  std::string out;
  if (!plan.Checks().empty()) {
    out += "\nChecked now (read only):\n";
    for (const Check& c : plan.Checks()) out += fmt::format("  {} {}\n", c.ok ? "✔" : "❌", c.text);
  }
  return out;
}

std::string Render(const Plan& plan) {
  std::string out = RenderChecks(plan);
  if (!plan.Entries().empty()) {
    out += "\nThe plan, in order (the dry run does none of it):\n";
    // Points at the previous entry's caption, so a caption is printed only when it changes. Steps
    // A, empty, A print A twice, while two consecutive steps with equal captions share one
    // heading.
    const std::string* shown = nullptr;
    for (const Entry& e : plan.Entries()) {
      if (!e.step.empty() && (!shown || *shown != e.step)) out += fmt::format("  {}\n", e.step);
      shown = &e.step;
      renderEntry(out, e, e.step.empty() ? "  " : "    ");
    }
  }
  auto services = StoppedServices(plan);
  if (!services.empty()) {
    std::string list;
    for (const auto& s : services) list += (list.empty() ? "" : ", ") + s;
    out += fmt::format("\nServices it would stop: {}\n", list);
  }
  return out;
}

}  // namespace fenwarde::plan
