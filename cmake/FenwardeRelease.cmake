# The release build (FENWARDE_RELEASE): one fully static binary that needs
# nothing from the host, not even its C library (Turris OS has musl): no
# program interpreter, no shared library. Every library is linked from its
# static archive, glibc too. Nothing calls the C library's name service,
# which would load the host's NSS modules: host names go through c-ares
# (the certname, gRPC's resolver, libcurl built with c-ares), the user
# through our own reader of /etc/passwd.
#
# Cross builds (aarch64, armv7) take a toolchain file from cmake/toolchain
# and the archives of Debian's packages of that architecture unpacked in a
# sysroot (scripts/cross-sysroot.sh); scripts/release.sh --arch sets it up.
#
# Included by the top-level CMakeLists before its find_package calls;
# fenwarde_release_finish() runs after them.

# Find modules that honour these pick the static archives.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS ON)
set(Protobuf_USE_STATIC_LIBS ON)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# Debian ships fmt as a shared library only: use its header-only mode. Both
# targets of fmt's export set are defined here, so find_package(fmt) keeps them.
add_library(fmt::fmt-header-only INTERFACE IMPORTED)
set_target_properties(fmt::fmt-header-only PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_LINK_LIBRARIES fmt::fmt-header-only)

# libcurl: our own static build (scripts/build-static-curl.sh), since Debian's
# libcurl.a needs GSSAPI and LDAP libraries that exist only as shared ones.
set(FENWARDE_CURL_PREFIX "${CMAKE_BINARY_DIR}/third_party/curl" CACHE PATH "Prefix of the static libcurl build")
if(NOT EXISTS "${FENWARDE_CURL_PREFIX}/lib/libcurl.a")
  message(FATAL_ERROR "no static libcurl in ${FENWARDE_CURL_PREFIX}: run scripts/build-static-curl.sh ${FENWARDE_CURL_PREFIX} first (scripts/release.sh does)")
endif()
set(CURL_INCLUDE_DIR "${FENWARDE_CURL_PREFIX}/include" CACHE PATH "" FORCE)
set(CURL_LIBRARY "${FENWARDE_CURL_PREFIX}/lib/libcurl.a" CACHE FILEPATH "" FORCE)
set(CURL_NO_CURL_CMAKE ON)
# A plain library path, not pkg-config's idea of libcurl.
set(CURL_NO_PKGCONFIG ON)

# The target's name in the package file: x86_64, aarch64 or armv7.
set(FENWARDE_ARCH "x86_64" CACHE STRING "Architecture name of the release package")

if(NOT CMAKE_BUILD_TYPE OR CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  set(CMAKE_BUILD_TYPE Release CACHE STRING "" FORCE)
endif()
# Unused sections are dropped and the binary is stripped as it is linked.
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-static -Wl,--gc-sections -s)

# A shared-library path of an imported target, replaced by the static
# archive beside it (libfoo.so.1.2.3 -> libfoo.a) when there is one.
function(_fenwarde_static_path in out)
  set(result "${in}")
  if(in MATCHES "^(.*/lib[^/]+)\\.so(\\.[0-9.]+)?$")
    if(EXISTS "${CMAKE_MATCH_1}.a")
      set(result "${CMAKE_MATCH_1}.a")
    endif()
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(fenwarde_release_finish)
  # The archives that libcurl.a needs.
  find_library(FENWARDE_NGHTTP2 NAMES libnghttp2.a REQUIRED)
  set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES
    ${FENWARDE_NGHTTP2} c-ares::cares OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)
  # protobuf's archive uses zlib for its gzip streams.
  set_property(TARGET protobuf::libprotobuf APPEND PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)

  # Config packages (gRPC, Abseil, yaml-cpp, c-ares, re2) name their shared
  # libraries: point every imported target at the static archive instead.
  get_directory_property(imported DIRECTORY ${PROJECT_SOURCE_DIR} IMPORTED_TARGETS)
  set(missing "")
  foreach(t IN LISTS imported)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(libs ${t} INTERFACE_LINK_LIBRARIES)
      if(libs)
        set(new "")
        foreach(l IN LISTS libs)
          _fenwarde_static_path("${l}" l)
          # pkg-config's "-lre2": the archive by its full path.
          if(l MATCHES "^-l(.+)$")
            find_library(archive NAMES lib${CMAKE_MATCH_1}.a NO_CACHE)
            if(archive)
              set(l "${archive}")
            endif()
          endif()
          list(APPEND new "${l}")
        endforeach()
        set_target_properties(${t} PROPERTIES INTERFACE_LINK_LIBRARIES "${new}")
      endif()
      continue()
    endif()
    if(NOT type MATCHES "LIBRARY$")
      continue()
    endif()
    foreach(prop IMPORTED_LOCATION IMPORTED_LOCATION_NONE IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_RELWITHDEBINFO)
      get_target_property(loc ${t} ${prop})
      if(loc)
        _fenwarde_static_path("${loc}" static)
        if(static MATCHES "\\.so")
          list(APPEND missing "${t} (${loc})")
        else()
          set_target_properties(${t} PROPERTIES ${prop} "${static}")
        endif()
      endif()
    endforeach()
  endforeach()
  if(missing)
    list(REMOVE_DUPLICATES missing)
    message(STATUS "release build: no static archive for: ${missing}")
  endif()
endfunction()

# The binary, the README with its reference pages (docs/) and the licence
# texts of the libraries inside it, by `cmake --install` and in the .tar.gz
# of CPack.
function(fenwarde_release_install)
  install(TARGETS fenwarde-install RUNTIME DESTINATION bin)
  set(doc share/doc/fenwarde-install)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${doc})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${doc}/docs FILES_MATCHING PATTERN "*.md")
  # name -> Debian package whose copyright file carries the licence text.
  set(licences
    "grpc=libgrpc++-dev" "protobuf=libprotobuf-dev" "abseil=libabsl-dev" "re2=libre2-dev"
    "c-ares=libc-ares-dev" "openssl=libssl3" "zlib=zlib1g" "nghttp2=libnghttp2-14"
    "yaml-cpp=libyaml-cpp-dev" "fmt=libfmt-dev" "cli11=libcli11-dev" "nlohmann-json=nlohmann-json3-dev"
    "libstdc++-libgcc=libstdc++-12-dev" "glibc=libc6")
  foreach(entry IN LISTS licences)
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 name)
    list(GET pair 1 pkg)
    set(file /usr/share/doc/${pkg}/copyright)
    if(NOT EXISTS ${file})
      message(FATAL_ERROR "release build: no licence text for ${name} (${file})")
    endif()
    install(FILES ${file} DESTINATION ${doc}/licenses RENAME ${name}.txt)
  endforeach()
  install(FILES ${FENWARDE_CURL_PREFIX}/share/licenses/curl/COPYING DESTINATION ${doc}/licenses RENAME curl.txt)

  set(CPACK_GENERATOR TGZ PARENT_SCOPE)
  set(CPACK_PACKAGE_NAME fenwarde-install PARENT_SCOPE)
  string(REGEX REPLACE "^v" "" version "${FENWARDE_VERSION}")
  set(CPACK_PACKAGE_VERSION ${version} PARENT_SCOPE)
  set(CPACK_PACKAGE_FILE_NAME fenwarde-install-${version}-linux-${FENWARDE_ARCH} PARENT_SCOPE)
  set(CPACK_STRIP_FILES ON PARENT_SCOPE)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Enrols a Linux server into configuration management with the OpenVox agent" PARENT_SCOPE)
endfunction()
