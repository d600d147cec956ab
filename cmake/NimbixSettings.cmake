# Deployment settings compiled into the library (service keys, nonce, default endpoints).
#
# Every value is a cache variable, checked here so that a wrong value stops the configure
# step instead of producing a library that cannot talk to its service. The values reach the
# code through the generated header ${PROJECT_BINARY_DIR}/src/settings/deployment.h
# (#include "settings/deployment.h"). See README.md, "Deployment settings".
#
# Without NIMBIX_SERVICE_PUBLIC_KEYS a development key set is generated once per build tree:
# its public halves are compiled in, its secret halves and the nonce go to the key file
# ${PROJECT_BINARY_DIR}/dev-keys/nimbix-dev.keys, which the reference service reads. The file
# is kept across re-configures. Its format (stable; parsers depend on it):
#
#   # comment lines and blank lines are ignored
#   format=1
#   slot0_key1_public=<64 lowercase hex digits>
#   slot0_key1_secret=<64 lowercase hex digits>
#   slot0_key2_public=...   slot0_key2_secret=...
#   slot1_key1_public=...   slot1_key1_secret=...
#   slot2_key1_public=...   slot2_key1_secret=...
#   nonce=<24 lowercase hex characters; the nonce bytes are these 24 ASCII characters>
#
# One "name=value" per line, no spaces, in this order. No secret key is ever compiled in.

set(NIMBIX_SERVICE_PUBLIC_KEYS "" CACHE STRING
    "Four Curve25519 service public keys (64 hex digits each, ';'-separated): slot 0 key 1, slot 0 key 2, slot 1 key, slot 2 key. Empty: generate a development key set.")
set(NIMBIX_KEY_WRAP_NONCE "" CACHE STRING
    "Key-wrap nonce: 24 lowercase hex characters whose ASCII bytes are the 24 nonce bytes. Required with NIMBIX_SERVICE_PUBLIC_KEYS.")
set(NIMBIX_MAKER_DOMAIN "nimbix.example" CACHE STRING
    "Domain name of the product's maker, sent by the upload requests")
set(NIMBIX_DEFAULT_QUERY_URL "http://query.nimbix.example/MobiVirusCheck" CACHE STRING
    "Built-in default of base-URL slot 0 (cloud query endpoint)")
set(NIMBIX_DEFAULT_TOKEN_URL "http://pretoken.nimbix.example/MobiPreVirusDetection.php" CACHE STRING
    "Built-in default of base-URL slot 1 (upload-token endpoint)")
set(NIMBIX_DEFAULT_UPLOAD_URL "http://detect.nimbix.example/MobiVirusDetection.php" CACHE STRING
    "Built-in default of base-URL slot 2 (direct-upload endpoint)")

set(_nimbix_key_names slot0_key1 slot0_key2 slot1_key1 slot2_key1)
# A build that cannot run its own key generator (a cross build) shares another build's
# development key set, which also lets one nimbix-cloud serve both builds' tests.
set(NIMBIX_DEV_KEY_SET "" CACHE FILEPATH
    "Development key set of another build tree to use instead of generating one")
if(NOT NIMBIX_DEV_KEY_SET STREQUAL "")
  get_filename_component(_nimbix_dev_key_file ${NIMBIX_DEV_KEY_SET} ABSOLUTE)
  if(NOT EXISTS ${_nimbix_dev_key_file})
    message(FATAL_ERROR "Nimbix deployment settings: NIMBIX_DEV_KEY_SET names no file: ${_nimbix_dev_key_file}")
  endif()
else()
  set(_nimbix_dev_key_file ${PROJECT_BINARY_DIR}/dev-keys/nimbix-dev.keys)
endif()

function(_nimbix_settings_error message)
  message(FATAL_ERROR "Nimbix deployment settings: ${message}")
endfunction()

# Endpoint defaults: an http(s) URL with a host, made only of characters that need no
# escaping inside a C string.
foreach(var NIMBIX_DEFAULT_QUERY_URL NIMBIX_DEFAULT_TOKEN_URL NIMBIX_DEFAULT_UPLOAD_URL)
  if(NOT "${${var}}" MATCHES "^https?://[A-Za-z0-9.-]+(:[0-9]+)?(/[A-Za-z0-9._~!$&'()*+,;=:@%/?-]*)?$")
    _nimbix_settings_error("${var} must be an http:// or https:// URL with a host name and no blanks, quotes or backslashes (got \"${${var}}\")")
  endif()
endforeach()
if(NOT NIMBIX_MAKER_DOMAIN MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
  _nimbix_settings_error("NIMBIX_MAKER_DOMAIN must be a domain name of letters, digits, dots and hyphens (got \"${NIMBIX_MAKER_DOMAIN}\")")
endif()

if(NOT NIMBIX_KEY_WRAP_NONCE STREQUAL "" AND NOT NIMBIX_KEY_WRAP_NONCE MATCHES "^[0-9a-f]+$")
  _nimbix_settings_error("NIMBIX_KEY_WRAP_NONCE must consist of lowercase hexadecimal characters (got \"${NIMBIX_KEY_WRAP_NONCE}\")")
endif()
if(NOT NIMBIX_KEY_WRAP_NONCE STREQUAL "")
  string(LENGTH "${NIMBIX_KEY_WRAP_NONCE}" _len)
  if(NOT _len EQUAL 24)
    _nimbix_settings_error("NIMBIX_KEY_WRAP_NONCE must be exactly 24 characters long (got ${_len})")
  endif()
endif()

# Reads the development key file into _nimbix_<name>_public and _nimbix_file_nonce (in the
# caller's scope); fails configure when the file is damaged. The secret halves are only checked
# for their form by regular expressions and never expanded into a command or a variable that
# CMake could print (a trace, a message, a log).
function(_nimbix_read_dev_key_file path)
  string(REPEAT "[0-9a-f]" 64 _hex64)
  set(_secret_line "^slot[0-2]_key[12]_secret=${_hex64}$")
  file(STRINGS ${path} _seen REGEX "${_secret_line}")
  list(TRANSFORM _seen REPLACE "=.*$" "")
  file(STRINGS ${path} _lines)
  foreach(line IN LISTS _lines)
    if(line MATCHES "^#" OR line STREQUAL "" OR line MATCHES "${_secret_line}")
      continue()
    endif()
    if(NOT line MATCHES "^([a-z0-9_]+)=(.*)$")
      _nimbix_settings_error("${path}: unreadable line \"${line}\"; delete the file to generate a new development key set")
    endif()
    set(_name ${CMAKE_MATCH_1})
    set(_value ${CMAKE_MATCH_2})
    list(APPEND _seen ${_name})
    if(_name MATCHES "^(slot[0-2]_key[12])_secret$")
      # Well-formed secret lines were skipped above.
      _nimbix_settings_error("${path}: ${_name} must be 64 lowercase hex digits; delete the file to generate a new development key set")
    elseif(_name MATCHES "^(slot[0-2]_key[12])_public$")
      if(NOT _value MATCHES "^[0-9a-f]+$")
        _nimbix_settings_error("${path}: ${_name} is not lowercase hex; delete the file to generate a new development key set")
      endif()
      string(LENGTH "${_value}" _len)
      if(NOT _len EQUAL 64)
        _nimbix_settings_error("${path}: ${_name} must have 64 hex digits; delete the file to generate a new development key set")
      endif()
      set(_nimbix_${_name} ${_value} PARENT_SCOPE)
    elseif(_name STREQUAL "nonce")
      if(NOT _value MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
        _nimbix_settings_error("${path}: nonce must be 24 lowercase hex characters; delete the file to generate a new development key set")
      endif()
      set(_nimbix_file_nonce ${_value} PARENT_SCOPE)
    elseif(NOT (_name STREQUAL "format" AND _value STREQUAL "1"))
      _nimbix_settings_error("${path}: unknown entry \"${line}\"; delete the file to generate a new development key set")
    endif()
  endforeach()
  foreach(key IN LISTS _nimbix_key_names)
    foreach(half public secret)
      if(NOT "${key}_${half}" IN_LIST _seen)
        _nimbix_settings_error("${path}: ${key}_${half} is missing; delete the file to generate a new development key set")
      endif()
    endforeach()
  endforeach()
  if(NOT "nonce" IN_LIST _seen)
    _nimbix_settings_error("${path}: nonce is missing; delete the file to generate a new development key set")
  endif()
endfunction()

# Checks NIMBIX_SERVICE_PUBLIC_KEYS and the nonce that must come with it; the lowercase keys
# go to _nimbix_public_keys in the caller's scope.
function(_nimbix_check_public_keys)
  set(_keys "")
  list(LENGTH NIMBIX_SERVICE_PUBLIC_KEYS _count)
  if(NOT _count EQUAL 4)
    _nimbix_settings_error("NIMBIX_SERVICE_PUBLIC_KEYS must hold 4 keys separated by ';' (slot 0 key 1, slot 0 key 2, slot 1 key, slot 2 key); got ${_count}")
  endif()
  set(_index 0)
  foreach(key IN LISTS NIMBIX_SERVICE_PUBLIC_KEYS)
    math(EXPR _index "${_index} + 1")
    string(STRIP "${key}" key)
    if(NOT key MATCHES "^[0-9a-fA-F]+$")
      _nimbix_settings_error("NIMBIX_SERVICE_PUBLIC_KEYS: key ${_index} is not hexadecimal (\"${key}\")")
    endif()
    string(LENGTH "${key}" _len)
    if(NOT _len EQUAL 64)
      _nimbix_settings_error("NIMBIX_SERVICE_PUBLIC_KEYS: key ${_index} must have 64 hex digits (got ${_len})")
    endif()
    if(key MATCHES "^0+$")
      _nimbix_settings_error("NIMBIX_SERVICE_PUBLIC_KEYS: key ${_index} is all zeros")
    endif()
    string(TOLOWER "${key}" key)
    list(APPEND _keys ${key})
  endforeach()
  if(NIMBIX_KEY_WRAP_NONCE STREQUAL "")
    _nimbix_settings_error("NIMBIX_KEY_WRAP_NONCE must be given together with NIMBIX_SERVICE_PUBLIC_KEYS (24 lowercase hex characters, the value the service expects)")
  endif()
  set(_nimbix_public_keys ${_keys} PARENT_SCOPE)
endfunction()

# `cmake [-DNIMBIX_...=value] -P cmake/NimbixSettings.cmake` checks the given values and stops
# (the tests use it); configure goes on to the key set and the generated headers.
if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT NIMBIX_SERVICE_PUBLIC_KEYS STREQUAL "")
    _nimbix_check_public_keys()
  endif()
  message(STATUS "Nimbix deployment settings: valid")
  return()
endif()

# Key pairs come from libsodium (a dependency anyway) through a small program run at configure
# time: the public half is crypto_scalarmult_base of a secret from the OS generator, the same
# Curve25519 product the library computes for its ephemeral keys. The program writes the key
# file itself (created owner-only) and prints nothing: what a configure-time program prints can
# end up in CMake's logs (the configure log of CMake 3.26 and later records it), and no secret
# may pass through a CMake variable either.
set(_nimbix_keygen_source [=[
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <unistd.h>

static void PrintHex(FILE* out, const char* name, const unsigned char* bytes, size_t n) {
  fprintf(out, "%s=", name);
  for (size_t i = 0; i < n; ++i) fprintf(out, "%02x", bytes[i]);
  fprintf(out, "\n");
}

int main(int argc, char** argv) {
  static const char* const kNames[4] = {"slot0_key1", "slot0_key2", "slot1_key1", "slot2_key1"};
  if (argc != 2 || sodium_init() < 0) return 1;
  int fd = open(argv[1], O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return 2;
  FILE* out = fdopen(fd, "w");
  if (out == NULL) {
    close(fd);
    unlink(argv[1]);
    return 3;
  }
  fprintf(out,
          "# Nimbix development key set, generated by CMake configure for this build tree only.\n"
          "# Secret halves of the service keys compiled into the library; read by nimbix-cloud.\n"
          "# Never commit or ship this file.\n"
          "format=1\n");
  for (int i = 0; i < 4; ++i) {
    unsigned char pk[crypto_box_PUBLICKEYBYTES], sk[crypto_box_SECRETKEYBYTES];
    char name[32];
    if (crypto_box_keypair(pk, sk) != 0) {
      fclose(out);
      unlink(argv[1]);
      return 4;
    }
    snprintf(name, sizeof name, "%s_public", kNames[i]);
    PrintHex(out, name, pk, sizeof pk);
    snprintf(name, sizeof name, "%s_secret", kNames[i]);
    PrintHex(out, name, sk, sizeof sk);
    sodium_memzero(sk, sizeof sk);
  }
  unsigned char nonce[12];
  randombytes_buf(nonce, sizeof nonce);
  PrintHex(out, "nonce", nonce, sizeof nonce);
  int ok = fflush(out) == 0 && ferror(out) == 0;
  if (fclose(out) != 0) ok = 0;
  if (!ok) {
    unlink(argv[1]);
    return 5;
  }
  return 0;
}
]=])

if(NIMBIX_SERVICE_PUBLIC_KEYS STREQUAL "")
  # Development key set.
  if(NOT EXISTS ${_nimbix_dev_key_file} AND CMAKE_CROSSCOMPILING)
    _nimbix_settings_error("a cross build cannot generate a development key set: give NIMBIX_DEV_KEY_SET (a native build's dev-keys/nimbix-dev.keys) or NIMBIX_SERVICE_PUBLIC_KEYS")
  endif()
  if(NOT EXISTS ${_nimbix_dev_key_file})
    file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/dev-keys)
    file(CHMOD ${PROJECT_BINARY_DIR}/dev-keys DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    try_run(_nimbix_keygen_run _nimbix_keygen_compiled
      SOURCE_FROM_CONTENT nimbix_keygen.c "${_nimbix_keygen_source}"
      LINK_LIBRARIES PkgConfig::SODIUM
      COMPILE_OUTPUT_VARIABLE _keygen_compile_log
      ARGS ${_nimbix_dev_key_file})
    if(NOT _nimbix_keygen_compiled)
      _nimbix_settings_error("cannot build the development key generator against libsodium:\n${_keygen_compile_log}")
    endif()
    if(NOT _nimbix_keygen_run EQUAL 0 OR NOT EXISTS ${_nimbix_dev_key_file})
      _nimbix_settings_error("the development key generator failed (${_nimbix_keygen_run}) to write ${_nimbix_dev_key_file}")
    endif()
    message(STATUS "Nimbix: generated a development key set in ${_nimbix_dev_key_file}")
  endif()
  _nimbix_read_dev_key_file(${_nimbix_dev_key_file})
  set(_nimbix_public_keys "")
  foreach(key IN LISTS _nimbix_key_names)
    list(APPEND _nimbix_public_keys ${_nimbix_${key}_public})
  endforeach()
  set(_nimbix_nonce ${_nimbix_file_nonce})
  if(NOT NIMBIX_KEY_WRAP_NONCE STREQUAL "" AND NOT NIMBIX_KEY_WRAP_NONCE STREQUAL _nimbix_file_nonce)
    _nimbix_settings_error("NIMBIX_KEY_WRAP_NONCE differs from the nonce of the development key set in ${_nimbix_dev_key_file}; leave it empty for a development build, or give NIMBIX_SERVICE_PUBLIC_KEYS as well")
  endif()
  set(_nimbix_development_keys true)
  set(NIMBIX_DEV_KEY_FILE ${_nimbix_dev_key_file} CACHE INTERNAL "Secret halves of the development key set")
  message(STATUS "Nimbix: NIMBIX_SERVICE_PUBLIC_KEYS not given; using the development key set of ${_nimbix_dev_key_file} (for the reference service only)")
else()
  # Deployment key set.
  _nimbix_check_public_keys()
  set(_nimbix_nonce ${NIMBIX_KEY_WRAP_NONCE})
  set(_nimbix_development_keys false)
  set(NIMBIX_DEV_KEY_FILE "" CACHE INTERNAL "Secret halves of the development key set")
  message(STATUS "Nimbix: using the service public keys of NIMBIX_SERVICE_PUBLIC_KEYS")
endif()

# The generated headers.
set(_nimbix_key_rows "")
foreach(key IN LISTS _nimbix_public_keys)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " _bytes "${key}")
  string(REGEX REPLACE ", $" "" _bytes "${_bytes}")
  string(APPEND _nimbix_key_rows "    {${_bytes}},\n")
endforeach()

file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/src/settings/deployment.h CONTENT [=[
// Deployment settings of this build, generated by cmake/NimbixSettings.cmake. Do not edit:
// change the NIMBIX_* cache variables and re-run CMake.
#pragma once

#include <cstdint>

namespace nimbix::settings {

// Domain name of the product's maker (NIMBIX_MAKER_DOMAIN), sent by the upload requests.
inline constexpr char kMakerDomain[] = "@NIMBIX_MAKER_DOMAIN@";

// Built-in defaults of the three base-URL slots (NIMBIX_DEFAULT_*_URL).
inline constexpr char kDefaultQueryUrl[] = "@NIMBIX_DEFAULT_QUERY_URL@";
inline constexpr char kDefaultTokenUrl[] = "@NIMBIX_DEFAULT_TOKEN_URL@";
inline constexpr char kDefaultUploadUrl[] = "@NIMBIX_DEFAULT_UPLOAD_URL@";

// Curve25519 public keys of the service, in the order slot 0 key 1, slot 0 key 2,
// slot 1 key, slot 2 key (NIMBIX_SERVICE_PUBLIC_KEYS).
inline constexpr uint8_t kServicePublicKeys[4][32] = {
@_nimbix_key_rows@};

// Key-wrap nonce (NIMBIX_KEY_WRAP_NONCE): its 24 characters themselves are the 24 nonce bytes.
inline constexpr char kKeyWrapNonce[25] = "@_nimbix_nonce@";

// True when the keys are the development set generated for this build tree.
inline constexpr bool kDevelopmentKeys = @_nimbix_development_keys@;

}  // namespace nimbix::settings
]=] @ONLY)

# Only for tests and tools (never included by library code): where the development key file is.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/src/settings/dev_key_file.h CONTENT [=[
// Generated by cmake/NimbixSettings.cmake for tests and tools; the library never includes it.
#pragma once

namespace nimbix::settings {

// Key file holding the secret halves of the development key set; empty when the build uses
// deployment keys (NIMBIX_SERVICE_PUBLIC_KEYS).
inline constexpr char kDevKeyFile[] = "@NIMBIX_DEV_KEY_FILE@";

}  // namespace nimbix::settings
]=] @ONLY)
