/*
 * Turns a verb's option table into a CLI11 parser, and into the text and lookups that go with it.
 * Parse binds each table entry to its target, so values land straight in the caller's variables,
 * and it returns only which flags were given. FlagTable and TakesValue read the same table without
 * parsing anything.
 */
#include "cmd/fenwarde-install/options.h"

#include <CLI/CLI.hpp>

#include <algorithm>

namespace fenwarde::command {

Result<Parsed> Parse(const Verb& verb, const std::vector<std::string>& args) {
  CLI::App app{verb.summary, verb.name};
  // Drops CLI11's built-in help flag, so a verb's own --help entry is an ordinary boolean and its
  // name does not clash.
  app.set_help_flag();
  std::vector<std::pair<std::string, CLI::Option*>> added;
  for (const auto& o : verb.options) {
    std::string names = o.shorthand.empty() ? "--" + o.name : "-" + o.shorthand + ",--" + o.name;
    CLI::Option* opt = std::visit(
        [&](auto* target) -> CLI::Option* {
          using T = std::remove_pointer_t<decltype(target)>;
          if constexpr (std::is_same_v<T, bool>) {
            return app.add_flag(names, *target);
          } else if constexpr (std::is_same_v<T, std::string>) {
            return app.add_option(names, *target);
          } else {
            // One value per occurrence: otherwise a list option would also swallow the words that
            // follow it.
            return app.add_option(names, *target)->allow_extra_args(false);
          }
        },
        o.target);
    added.emplace_back(o.name, opt);
  }
  if (verb.positional) app.add_option("args", *verb.positional);

  // CLI11 skips the first word as the program's name, so the verb's name fills that place.
  std::vector<const char*> argv{verb.name.c_str()};
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    return Fail(Error(e.what()));
  }
  Parsed parsed;
  // Counted by occurrence, not by value: a flag given with its default still counts as given.
  for (const auto& [name, opt] : added) {
    if (opt->count() > 0) parsed.given.insert(name);
  }
  return parsed;
}

std::string FlagTable(const std::vector<Option>& options) {
  std::vector<std::string> lefts;
  for (const auto& o : options) {
    std::string left = o.shorthand.empty() ? "      --" + o.name : "  -" + o.shorthand + ", --" + o.name;
    if (!o.type.empty()) left += " " + o.type;
    lefts.push_back(left);
  }
  std::size_t width = 0;
  for (const auto& l : lefts) width = std::max(width, l.size());
  std::string out;
  for (std::size_t i = 0; i < options.size(); ++i) {
    std::string usage = options[i].usage;
    if (!options[i].defaultValue.empty()) usage += " (default \"" + options[i].defaultValue + "\")";
    // The longest left column gets three spaces, shorter ones more: beside "      --debug" (13), "
    // -h, --help" (12) gets four.
    out += lefts[i] + std::string(width - lefts[i].size() + 3, ' ') + usage + "\n";
  }
  return out;
}

bool TakesValue(const std::vector<Option>& options, std::string_view flag) {
  for (const auto& o : options) {
    bool named = flag == "--" + o.name || (!o.shorthand.empty() && flag == "-" + o.shorthand);
    // "--name=value" matches no entry and gives false, as does an unknown flag: neither claims the
    // next word.
    if (named) return !std::holds_alternative<bool*>(o.target);
  }
  return false;
}

}  // namespace fenwarde::command
