# Compiler flags shared by every target of the project.
add_compile_options(-Wall -Wextra -Werror)

if(NIMBIX_SANITIZE)
  set(_nimbix_san_flags -fsanitize=${NIMBIX_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_compile_options(${_nimbix_san_flags})
  add_link_options(${_nimbix_san_flags})
endif()

# The sanitizer's run-time options (scripts/sanitizer-options.env) go into every test's CTest
# environment, so a plain `ctest` in a sanitizer build behaves as CI. gtest_discover_tests
# flattens lists, so one variable fits: the ASan or TSan one. UBSan needs none here, since
# -fno-sanitize-recover=all already stops at its first finding.
set(NIMBIX_TEST_ENVIRONMENT "")
if(NIMBIX_SANITIZE MATCHES "address")
  set(_nimbix_options_name ASAN_OPTIONS)
elseif(NIMBIX_SANITIZE MATCHES "thread")
  set(_nimbix_options_name TSAN_OPTIONS)
endif()
if(_nimbix_options_name)
  set(_nimbix_options_file ${PROJECT_SOURCE_DIR}/scripts/sanitizer-options.env)
  file(STRINGS ${_nimbix_options_file} NIMBIX_TEST_ENVIRONMENT REGEX "^${_nimbix_options_name}=")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_nimbix_options_file})
endif()

# The library's code is linked into a shared object, so all of it is position independent
# and hidden unless marked as an export.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

# Fuzz builds instrument all of the library's code for coverage; the fuzzer targets link the
# libFuzzer driver themselves.
if(NIMBIX_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
