#include "fenwarde/settings.h"
#include "internal/core/writer.h"
#include <string>
int main() { fenwarde::Print(std::string(fenwarde::settings::kVersion) + "\n"); }
