/*
 * Builds the shell script that completes the installer's command line, and the verb that prints
 * it. The script is generated from the verb table, so a verb or option added there is offered
 * without a change here. The verb parses its arguments, settles on one shell and prints what
 * CompletionScript returns; a bad shell name ends with status 1 and no script.
 */
#include <fmt/format.h>

#include "cmd/fenwarde-install/command.h"
#include "internal/core/writer.h"
#include "internal/logger/logger.h"

namespace fenwarde::command {

namespace {

// An option help with shorthand h gives "-h --help"; the space after the last word is dropped, and
// a verb without options gives an empty string.
std::string flagWords(const Verb& v) {
  std::string words;
  for (const auto& o : v.options) {
    if (!o.shorthand.empty()) words += "-" + o.shorthand + " ";
    words += "--" + o.name + " ";
  }
  if (!words.empty()) words.pop_back();
  return words;
}

struct CompletionOptions {
  bool help = false;
  std::vector<std::string> shell;
};

// The returned Verb points into o, so o has to outlive it.
Verb completionVerb(CompletionOptions& o) {
  Verb v;
  v.name = "completion";
  v.summary = "Generate the autocompletion script for the specified shell (bash or zsh)";
  v.options = {{"h", "help", "", "help for completion", "", &o.help}};
  v.positional = &o.shell;
  return v;
}

}  // namespace

std::string CompletionScript(const std::string& shell) {
  // The words offered: after a verb, its flags; before one, the verbs and
  // the install's flags (the default verb).
  std::string verbs, cases;
  std::string defaults;
  for (const auto& v : Verbs()) {
    verbs += (verbs.empty() ? "" : "|") + v.name;
    std::string words = flagWords(v.describe());
    // This verb takes a shell name, so the shells replace its flags.
    if (v.name == "completion") words = "bash zsh";
    cases += fmt::format("        {}) words=\"{}\" ;;\n", v.name, words);
    if (v.name == "install") defaults = words;
  }
  // The space after the last name stays: it separates the verbs from the install flags that follow
  // directly in the script.
  std::string names;
  for (const auto& v : Verbs()) names += v.name + " ";
  std::string script = fmt::format(
      "# {0} completion\n"
      "_{1}_complete() {{\n"
      "    local cur=\"${{COMP_WORDS[COMP_CWORD]}}\" verb=\"\" words i\n"
      "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "        case \"${{COMP_WORDS[i]}}\" in\n"
      "            {2}) verb=${{COMP_WORDS[i]}}; break ;;\n"
      "        esac\n"
      "    done\n"
      "    case \"$verb\" in\n"
      "{3}"
      "        *) words=\"{4}{5}\" ;;\n"
      "    esac\n"
      "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      "}}\n"
      "complete -o default -F _{1}_complete {0}\n",
      kName, "fenwarde_install", verbs, cases, names, defaults);
  // bashcompinit gives zsh the bash commands complete and compgen, so it has to run before the
  // script.
  if (shell == "zsh") return "autoload -U +X bashcompinit && bashcompinit\n" + script;
  return script;
}

VerbEntry CompletionVerb() {
  return MakeVerbEntry(&completionVerb, [](int, char**, const std::vector<std::string>& args, const Flows&) {
    CompletionOptions o;
    Parsed parsed;
    if (auto done = ParseVerb(completionVerb(o), args, o.help, parsed)) return *done;
    Error bad;
    if (o.shell.size() > 1) {
      bad = Error("completion takes one shell: bash or zsh");
    } else if (!o.shell.empty() && o.shell[0] != "bash" && o.shell[0] != "zsh") {
      bad = Error("unknown shell " + o.shell[0] + ": bash or zsh");
    }
    if (bad) {
      logger::Error(bad.Message());
      return 1;
    }
    Print(CompletionScript(o.shell.empty() ? "bash" : o.shell[0]));
    return 0;
  });
}

}  // namespace fenwarde::command
