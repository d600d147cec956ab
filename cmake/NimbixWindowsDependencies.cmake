# The Windows build's dependencies: static libraries in NIMBIX_WINDOWS_DEPS (see
# scripts/windows-deps.sh), under the same target names the Linux build uses, so the folders'
# CMakeLists.txt do not tell the platforms apart.
if(NOT NIMBIX_WINDOWS_DEPS OR NOT EXISTS ${NIMBIX_WINDOWS_DEPS}/.nimbix-windows-deps)
  message(FATAL_ERROR "NIMBIX_WINDOWS_DEPS must name the prefix scripts/windows-deps.sh built "
                      "(got \"${NIMBIX_WINDOWS_DEPS}\")")
endif()
set(_deps ${NIMBIX_WINDOWS_DEPS})

# nimbix_windows_library(TARGET archive [LIBS system-lib...] [DEFINES def...]): an imported
# static library of the prefix with the prefix's headers.
function(nimbix_windows_library target archive)
  cmake_parse_arguments(ARG "" "" "LIBS;DEFINES;INCLUDES" ${ARGN})
  if(NOT EXISTS ${_deps}/lib/${archive})
    message(FATAL_ERROR "${_deps}/lib/${archive} is missing: run scripts/windows-deps.sh again")
  endif()
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${_deps}/lib/${archive}
    INTERFACE_INCLUDE_DIRECTORIES "${_deps}/include;${ARG_INCLUDES}"
    INTERFACE_LINK_LIBRARIES "${ARG_LIBS}"
    INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINES}")
endfunction()

nimbix_windows_library(OpenSSL::Crypto libcrypto.a LIBS ws2_32 crypt32 bcrypt advapi32 user32)
nimbix_windows_library(ZLIB::ZLIB libz.a)
nimbix_windows_library(PkgConfig::MINIZIP libminizip.a LIBS ZLIB::ZLIB
                       INCLUDES ${_deps}/include/minizip)
nimbix_windows_library(PkgConfig::SODIUM libsodium.a DEFINES SODIUM_STATIC LIBS advapi32)
nimbix_windows_library(protobuf::libprotobuf-lite libprotobuf-lite.a LIBS Threads::Threads)
set(OPENSSL_FOUND TRUE)
set(OpenSSL_FOUND TRUE)
set(ZLIB_FOUND TRUE)
set(CURL_FOUND TRUE)

# protoc runs on the build machine; scripts/windows-deps.sh has checked that its version is the
# cross-built runtime's.
find_program(Protobuf_PROTOC_EXECUTABLE protoc REQUIRED)
set(Protobuf_INCLUDE_DIRS ${_deps}/include)
set(Protobuf_FOUND TRUE)

find_package(CURL REQUIRED CONFIG)
find_package(pugixml REQUIRED CONFIG)
if(NIMBIX_BUILD_TESTS)
  find_package(GTest REQUIRED CONFIG)
endif()

# Header-only libraries come from the build machine's Debian packages: only their own header
# folders are copied into the build tree, so the host's /usr/include never reaches a
# cross-compiled file. A small package configuration makes find_package see them.
set(_nimbix_host_headers ${PROJECT_BINARY_DIR}/host-headers)
foreach(pair "nlohmann_json;nlohmann_json::nlohmann_json;nlohmann" "CLI11;CLI11::CLI11;CLI")
  list(GET pair 0 _package)
  list(GET pair 1 _target)
  list(GET pair 2 _folder)
  if(NOT EXISTS /usr/include/${_folder})
    message(FATAL_ERROR "/usr/include/${_folder} is missing: run scripts/setup.sh")
  endif()
  file(COPY /usr/include/${_folder} DESTINATION ${_nimbix_host_headers}/include)
  file(WRITE ${_nimbix_host_headers}/${_package}/${_package}Config.cmake
    "if(NOT TARGET ${_target})\n"
    "  add_library(${_target} INTERFACE IMPORTED GLOBAL)\n"
    "  set_target_properties(${_target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_nimbix_host_headers}/include)\n"
    "endif()\n")
  set(${_package}_DIR ${_nimbix_host_headers}/${_package} CACHE PATH "" FORCE)
  # The toolchain file confines package searches to the roots; this one is the build tree's own.
  set(${_package}_ROOT ${_nimbix_host_headers}/${_package})
endforeach()

add_executable(protobuf::protoc IMPORTED GLOBAL)
set_target_properties(protobuf::protoc PROPERTIES IMPORTED_LOCATION ${Protobuf_PROTOC_EXECUTABLE})
