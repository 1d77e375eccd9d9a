// The agent service's name for the shell word helpers (internal/core).
#pragma once

#include "internal/core/shellword.h"

namespace fenwarde::puppet {

using fenwarde::IsPlainWord;
using fenwarde::ShellWord;

}  // namespace fenwarde::puppet
