// What the families' tools share: the readers' small pieces, the checks of
// what goes onto a command line, and the constructors the chooser calls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/text.h"
#include "internal/pkgtool/pkgtool.h"

namespace fenwarde::pkgtool::detail {

using text::Lines;
using text::Trim;
// The first blank-separated word of a line.
std::string_view FirstWord(std::string_view line);

// A package or gem name as the tools write them, fit for a command line as
// it is: letters, digits and . _ + ~ -, not starting with "-".
bool PackageName(std::string_view name);
// The names, each a word of the command line, after a blank each.
std::string Words(const std::vector<std::string>& names);
// Words() of the agent's name and its dependents': what a removal names.
std::string RemovalWords(const InstalledPackage& agent, const std::vector<std::string>& dependents);

// An answer the reader could not read: "<what>: <its last lines>".
Error Unreadable(std::string_view what, const Answer& answer);

// The packages that need `first`, directly or through one another: `step`
// gives the names that need any of `all` (the agent's first; `fresh`, those
// not asked about yet); asked again until nothing new comes. The order of
// discovery.
Result<std::vector<std::string>> Closure(
    const std::string& first,
    const std::function<Result<std::vector<std::string>>(const std::vector<std::string>& all,
                                                         const std::vector<std::string>& fresh)>& step);

// The host's machine's architecture names, or the refusal "no OpenVox agent
// package for M on ID".
Result<PackageArch> ArchFor(std::string_view machine, const Identity& host);

// The base name of a path.
std::string BaseName(const std::string& path);

// The agent's package file of an RPM family: `path` of the host's major
// release and the machine's RPM architecture (RedHatPackagePath,
// SusePackagePath), or the refusal of either.
Result<std::optional<PackageFile>> RpmAgentFile(std::string_view machine, const Identity& host,
                                                std::string (*path)(std::string_view major,
                                                                    std::string_view rpmArch));

std::shared_ptr<const Tool> NewApt(const Identity& host, bool installs);
std::shared_ptr<const Tool> NewYum(const Identity& host, bool installs);
std::shared_ptr<const Tool> NewZypper(const Identity& host, bool installs);
std::shared_ptr<const Tool> NewTurris(const Identity& host, bool installs);

}  // namespace fenwarde::pkgtool::detail
