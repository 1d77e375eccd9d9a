// A verb's options, declared once in a table that the parser, the help text
// and the completion script all read.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/core/error.h"

namespace fenwarde::command {

// One flag of a verb, bound to where its value goes.
struct Option {
  std::string shorthand;  // one letter without the dash, or empty
  std::string name;       // without the dashes
  std::string type;       // what the help shows after the name ("string", "file"); empty for a boolean
  std::string usage;
  std::string defaultValue;  // shown in the help when not empty
  // A boolean is switched on by its name (or set with "=true"/"=false"); a
  // text takes one value; a list takes one value each time it is given.
  std::variant<bool*, std::string*, std::vector<std::string>*> target;
};

// A verb: its name, its one line of description, and its options.
struct Verb {
  std::string name;
  std::string summary;
  std::string examples;  // the help's examples, or empty
  std::vector<Option> options;
  // Where words that are not flags go; null: such words are an error.
  std::vector<std::string>* positional = nullptr;
};

// The flags given on the command line, by name.
struct Parsed {
  std::set<std::string, std::less<>> given;
  bool Given(std::string_view name) const { return given.contains(name); }
};

// Parses `args` (the words after the program's name and the verb) into the
// verb's targets. The error carries the parser's own text.
Result<Parsed> Parse(const Verb& verb, const std::vector<std::string>& args);

// The help's flag table: one line a flag, the usages aligned.
std::string FlagTable(const std::vector<Option>& options);

// Whether a flag of the table takes a value ("--certname NAME").
bool TakesValue(const std::vector<Option>& options, std::string_view flag);

}  // namespace fenwarde::command
