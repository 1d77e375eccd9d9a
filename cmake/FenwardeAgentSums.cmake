# The SHA-256 table of the agent packages (sha256sum's format), compiled in:
# a non-empty table makes the program refuse any package that it does not
# list with the same digest. scripts/pin-agent-packages.sh writes one.
#
# The table is read here, when the build is configured, by the program's own
# parser (ParseSHA256Sums, compiled for the build machine): a table that the
# program would refuse at run time (a malformed line, the same name twice
# with different digests) fails the configuration instead. A release build
# (FENWARDE_RELEASE) pins the packages or says that it does not: without a
# table it fails unless FENWARDE_ALLOW_UNPINNED is ON.
#
# Sets FENWARDE_AGENT_SHA256SUMS_TEXT (the table, for the generated header)
# and FENWARDE_AGENT_PACKAGES_PINNED (how many packages it lists).

set(FENWARDE_AGENT_SHA256SUMS "" CACHE FILEPATH "SHA-256 table of the agent packages (empty: packages are not pinned)")
option(FENWARDE_ALLOW_UNPINNED "Allow a release build without a SHA-256 table of the agent packages" OFF)

set(FENWARDE_AGENT_SHA256SUMS_TEXT "")
set(FENWARDE_AGENT_PACKAGES_PINNED 0)
if(FENWARDE_AGENT_SHA256SUMS)
  if(NOT EXISTS "${FENWARDE_AGENT_SHA256SUMS}")
    message(FATAL_ERROR "FENWARDE_AGENT_SHA256SUMS: no such file: ${FENWARDE_AGENT_SHA256SUMS}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${FENWARDE_AGENT_SHA256SUMS}")

  # The parser, built with the build machine's compiler (a cross build's
  # compiler makes programs the build machine cannot run), once, and again
  # when one of its sources changes.
  if(CMAKE_CROSSCOMPILING)
    find_program(FENWARDE_HOST_CXX NAMES c++ g++ REQUIRED)
  else()
    set(FENWARDE_HOST_CXX "${CMAKE_CXX_COMPILER}")
  endif()
  set(checker "${CMAKE_BINARY_DIR}/fenwarde-sha256sums-check")
  set(checker_sources
    "${PROJECT_SOURCE_DIR}/internal/puppet/sha256sums_check.cpp"
    "${PROJECT_SOURCE_DIR}/internal/puppet/checksums.cpp"
    "${PROJECT_SOURCE_DIR}/internal/core/text.cpp"
    "${PROJECT_SOURCE_DIR}/internal/core/error.cpp")
  set(rebuild FALSE)
  foreach(src IN LISTS checker_sources)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${src}")
    if(NOT EXISTS "${checker}" OR "${src}" IS_NEWER_THAN "${checker}")
      set(rebuild TRUE)
    endif()
  endforeach()
  if(rebuild)
    execute_process(
      COMMAND "${FENWARDE_HOST_CXX}" -std=c++2b -O1 -w -DFMT_HEADER_ONLY=1 -I "${PROJECT_SOURCE_DIR}"
              ${checker_sources} -o "${checker}"
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "FENWARDE_AGENT_SHA256SUMS: could not build the table's reader:\n${out}")
    endif()
  endif()
  execute_process(COMMAND "${checker}" "${FENWARDE_AGENT_SHA256SUMS}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE count ERROR_VARIABLE err
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "FENWARDE_AGENT_SHA256SUMS: ${FENWARDE_AGENT_SHA256SUMS}: ${err}")
  endif()
  set(FENWARDE_AGENT_PACKAGES_PINNED ${count})
  file(READ "${FENWARDE_AGENT_SHA256SUMS}" FENWARDE_AGENT_SHA256SUMS_TEXT)
endif()

if(FENWARDE_RELEASE AND FENWARDE_AGENT_PACKAGES_PINNED EQUAL 0 AND NOT FENWARDE_ALLOW_UNPINNED)
  if(FENWARDE_AGENT_SHA256SUMS)
    set(why "${FENWARDE_AGENT_SHA256SUMS} lists no package")
  else()
    set(why "no FENWARDE_AGENT_SHA256SUMS given")
  endif()
  message(FATAL_ERROR "a release build pins the agent packages it installs (${why}): give "
    "-DFENWARDE_AGENT_SHA256SUMS=FILE (scripts/pin-agent-packages.sh writes one), or "
    "-DFENWARDE_ALLOW_UNPINNED=ON for a binary that installs them unchecked")
endif()
if(FENWARDE_AGENT_PACKAGES_PINNED GREATER 0)
  message(STATUS "agent packages pinned: ${FENWARDE_AGENT_PACKAGES_PINNED}")
else()
  message(STATUS "agent packages not pinned")
endif()
