// The fenwarde-install command: its verbs (install, the default; status,
// uninstall, completion), each in a file of its own with its options, and
// the process's start. main() only calls Main.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/fenwarde-install/install.h"
#include "cmd/fenwarde-install/options.h"

namespace fenwarde::command {

inline constexpr const char* kName = "fenwarde-install";
inline constexpr const char* kShort = "Setup your server with fenwarde-install";

// A verb of the command line.
struct VerbEntry {
  std::string name;
  std::string summary;
  // Its options, for the help and the completion script.
  std::function<Verb()> describe;
  // Runs it with the words after the verb's name (argc and argv: the whole
  // command line, for the install log). The exit status.
  std::function<int(int argc, char** argv, const std::vector<std::string>& args, const Flows& flows)> run;
};

// A verb's entry from the function that declares its options into an
// options record (O) and the function that runs it.
template <class O>
VerbEntry MakeVerbEntry(Verb (*declare)(O&), decltype(VerbEntry::run) run) {
  VerbEntry e;
  e.describe = [declare] {
    static O scratch;  // what the help and the completion bind to
    return declare(scratch);
  };
  Verb v = e.describe();
  e.name = v.name;
  e.summary = v.summary;
  e.run = std::move(run);
  return e;
}

// Parses a verb's words into its options. The exit status when that is all
// the run does: 1 after a flag error (logged), 0 after the verb's --help
// (`help`, the option's target, printed); nothing when the verb goes on.
std::optional<int> ParseVerb(const Verb& verb, const std::vector<std::string>& args, const bool& help,
                             Parsed& parsed);
// In the order the help lists them.
const std::vector<VerbEntry>& Verbs();

// Runs the command with the process's arguments and returns the exit status.
// The verb is the first word that is neither a flag nor a flag's value, when
// it names one; without one the command line is the install's, as it always
// was (other words are ignored).
int Main(int argc, char** argv, const Flows& flows = DefaultFlows());

// The command's help (--help without a verb): the install's flags and the
// verbs.
std::string HelpText();
// A verb's own help (VERB --help).
std::string VerbHelp(const Verb& verb);
// What --version prints: the version, and whether this build checks the
// agent packages it installs.
std::string VersionText();
// "\n ⚙️  fenwarde-install version V\n", before everything a run prints.
void PrintBanner();

// The completion verb's script for "bash" or "zsh": the verbs, and each
// verb's flags after it.
std::string CompletionScript(const std::string& shell);
VerbEntry CompletionVerb();
// The status and uninstall verbs (status.cpp, uninstall.cpp).
VerbEntry StatusVerb();
VerbEntry UninstallVerb();

}  // namespace fenwarde::command
