# Compiler flags shared by every target of the project.
add_compile_options(-Wall -Wextra -Werror)

if(NIMBIX_SANITIZE)
  set(_nimbix_san_flags -fsanitize=${NIMBIX_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_compile_options(${_nimbix_san_flags})
  add_link_options(${_nimbix_san_flags})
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
