# The part of a cross toolchain file that points CMake at the sysroot of
# unpacked Debian packages (FENWARDE_SYSROOT, a cache variable that
# try_compile projects inherit).
set(FENWARDE_SYSROOT "" CACHE PATH "Debian packages of the target architecture, unpacked")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FENWARDE_SYSROOT)
if(NOT FENWARDE_SYSROOT OR NOT IS_DIRECTORY "${FENWARDE_SYSROOT}/usr/include")
  message(FATAL_ERROR "cross build: FENWARDE_SYSROOT (${FENWARDE_SYSROOT}) is not an unpacked sysroot; scripts/release.sh --arch makes one")
endif()
set(CMAKE_FIND_ROOT_PATH "${FENWARDE_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The sysroot holds no C library headers, so its include directories can go
# before the compiler's own.
set(_fenwarde_inc "-isystem ${FENWARDE_SYSROOT}/usr/include/${CMAKE_LIBRARY_ARCHITECTURE} -isystem ${FENWARDE_SYSROOT}/usr/include")
set(CMAKE_C_FLAGS_INIT "${_fenwarde_inc}")
set(CMAKE_CXX_FLAGS_INIT "${_fenwarde_inc}")
# pkg-config (re2's module asks it) answers for the target's packages only.
set(ENV{PKG_CONFIG_LIBDIR} "${FENWARDE_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:${FENWARDE_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${FENWARDE_SYSROOT}")
