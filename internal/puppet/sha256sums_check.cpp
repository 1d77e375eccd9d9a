// fenwarde-sha256sums-check FILE: reads an agent packages' checksum table
// with the program's own parser (ParseSHA256Sums), as the build does when it
// is configured. Prints the number of packages it lists; on a table the
// program would refuse, prints the error and exits with status 1.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/puppet/checksums.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fenwarde-sha256sums-check FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot be read\n", argv[1]);
    return 1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto table = fenwarde::puppet::ParseSHA256Sums(text.str());
  if (!table) {
    std::fprintf(stderr, "%s\n", table.error().Message().c_str());
    return 1;
  }
  std::printf("%zu\n", table->byName.size());
  return 0;
}
