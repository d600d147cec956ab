# Configures a small project that generates a development key set the way the build does and
# checks that the secret halves exist only in the owner-only key file: not in any other file of
# that build tree (configure logs included) and not in CMake's own trace of the configure step,
# so no log of any CMake version can carry them.
#
#   cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch folder> [-DC_COMPILER=<cc>]
#         [-DCXX_COMPILER=<c++>] -P dev_key_set_check.cmake
if(NOT SOURCE_DIR OR NOT WORK_DIR)
  message(FATAL_ERROR "SOURCE_DIR and WORK_DIR are required")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/source)
file(WRITE ${WORK_DIR}/source/CMakeLists.txt "
cmake_minimum_required(VERSION 3.25)
project(dev_key_set_check C CXX)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
include(${SOURCE_DIR}/cmake/NimbixSettings.cmake)
")

set(compilers "")
if(C_COMPILER)
  list(APPEND compilers -DCMAKE_C_COMPILER=${C_COMPILER})
endif()
if(CXX_COMPILER)
  list(APPEND compilers -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${WORK_DIR}/source -B ${WORK_DIR}/build ${compilers} --trace-expand
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE trace)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configure failed (${result}):\n${output}\n${trace}")
endif()

set(key_file ${WORK_DIR}/build/dev-keys/nimbix-dev.keys)
if(NOT EXISTS ${key_file})
  message(FATAL_ERROR "no key file at ${key_file}")
endif()
execute_process(COMMAND stat -c %a ${key_file} OUTPUT_VARIABLE mode
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT mode STREQUAL "600")
  message(FATAL_ERROR "key file mode is ${mode}, not 600")
endif()

file(STRINGS ${key_file} secrets REGEX "^slot[0-2]_key[12]_secret=")
list(LENGTH secrets count)
if(NOT count EQUAL 4)
  message(FATAL_ERROR "expected 4 secrets in the key file, found ${count}")
endif()
list(TRANSFORM secrets REPLACE "^[^=]*=" "")

file(GLOB_RECURSE files LIST_DIRECTORIES false ${WORK_DIR}/build/*)
foreach(secret IN LISTS secrets)
  foreach(text_name output trace)
    string(FIND "${${text_name}}" "${secret}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "a development secret appears in the configure ${text_name}")
    endif()
  endforeach()
  foreach(file IN LISTS files)
    if(file STREQUAL key_file)
      continue()
    endif()
    # As text (hex digits) or as the raw 32 bytes.
    file(READ ${file} content HEX)
    string(HEX "${secret}" secret_text_hex)
    string(FIND "${content}" "${secret_text_hex}" text_at)
    string(FIND "${content}" "${secret}" raw_at)
    if(NOT text_at EQUAL -1 OR NOT raw_at EQUAL -1)
      message(FATAL_ERROR "a development secret appears in ${file}")
    endif()
  endforeach()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "development secrets only in the key file")
