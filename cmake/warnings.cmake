add_library(kd_warnings INTERFACE)
target_compile_options(kd_warnings INTERFACE -Wall -Wextra)
if(KD_WERROR)
  target_compile_options(kd_warnings INTERFACE -Werror)
endif()
# Fault locations name files relative to the source tree.
target_compile_options(kd_warnings INTERFACE -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
