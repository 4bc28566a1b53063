add_library(kd_warnings INTERFACE)
target_compile_options(kd_warnings INTERFACE -Wall -Wextra)
if(KD_WERROR)
  target_compile_options(kd_warnings INTERFACE -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 19 reports libstdc++ 12's own use of the deprecated get_temporary_buffer (inside
    # std::stable_sort) as ours: a warning, not an error.
    target_compile_options(kd_warnings INTERFACE -Wno-error=deprecated-declarations)
  endif()
endif()
# Fault locations name files relative to the source tree. A compiler cache with a base folder
# hands the compiler relative paths (from the build folder), so that form is mapped too.
file(RELATIVE_PATH kd_source_from_build ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
string(REGEX REPLACE "/$" "" kd_source_from_build "${kd_source_from_build}")
target_compile_options(kd_warnings INTERFACE -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=
                                             -fmacro-prefix-map=${kd_source_from_build}/=)
