# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (posix thread model,
# which protobuf needs for std::mutex). The posix-suffixed compilers are named
# explicitly so the result does not depend on update-alternatives.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake \
#         -DNIMBIX_WINDOWS_DEPS="$(scripts/windows-deps.sh)" ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_nimbix_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_nimbix_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_nimbix_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_nimbix_mingw}-windres)
set(CMAKE_AR ${_nimbix_mingw}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_nimbix_mingw}-ranlib CACHE FILEPATH "")

# The prefix scripts/windows-deps.sh built; try_compile projects see it too.
set(NIMBIX_WINDOWS_DEPS "" CACHE PATH "Prefix holding the cross-built dependencies")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NIMBIX_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${_nimbix_mingw})
if(NIMBIX_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${NIMBIX_WINDOWS_DEPS})
endif()
# Host programs (protoc), target libraries and headers only from the roots.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine, with a time limit and a crash check.
get_filename_component(_nimbix_root ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${_nimbix_root}/scripts/wine-run.sh)
