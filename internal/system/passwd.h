// The user database as the password file holds it. The program reads the
// file itself instead of asking the C library, whose look-up loads the
// host's name-service modules: the release binary is fully static and must
// work where there are none (Turris OS has musl, a bare root has no libc).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fenwarde::system {

inline constexpr std::string_view kPasswdPath = "/etc/passwd";

// The name of the first entry of a password file ("name:password:uid:gid:
// gecos:home:shell" a line) whose user ID is `uid`, as the C library's own
// files database answers: a line with fewer than three fields, an empty
// name, a user ID that is not a decimal number, or a NIS compat entry ("+"
// or "-" first) is skipped. Nothing when no entry matches.
std::optional<std::string> FindUserName(std::string_view passwd, unsigned uid);

}  // namespace fenwarde::system
