# Cross build for aarch64-linux-gnu with Debian's cross compiler (g++-aarch64-linux-gnu). The
# libraries come from Debian's packages of that architecture unpacked in
# FENWARDE_SYSROOT (scripts/cross-sysroot.sh); the C and C++ libraries are
# the cross compiler's own. Programs (protoc, grpc_cpp_plugin) are the host's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/sysroot.cmake)
