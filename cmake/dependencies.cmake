# Header-only use of fmt, nlohmann-json and CLI11 from Debian's packages, and zlib for compressed
# images. The Windows build cannot see /usr/include as a whole (its C library would shadow
# mingw's), so it gets a folder of links to just the three header-only libraries.
add_library(kd_deps INTERFACE)
if(WIN32)
  set(kd_dep_includes ${CMAKE_BINARY_DIR}/dep-includes)
  file(MAKE_DIRECTORY ${kd_dep_includes})
  foreach(dep CLI fmt nlohmann)
    if(NOT EXISTS /usr/include/${dep})
      message(FATAL_ERROR "/usr/include/${dep} is missing: run scripts/build, which installs it")
    endif()
    file(CREATE_LINK /usr/include/${dep} ${kd_dep_includes}/${dep} SYMBOLIC)
  endforeach()
  target_include_directories(kd_deps SYSTEM INTERFACE ${kd_dep_includes})
  target_compile_definitions(kd_deps INTERFACE FMT_HEADER_ONLY=1 __USE_MINGW_ANSI_STDIO=1
                             UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
  # zlib from libz-mingw-w64-dev, linked in statically: the executable imports system DLLs only.
  set(ZLIB_USE_STATIC_LIBS ON)
  find_package(ZLIB REQUIRED)
  target_link_libraries(kd_deps INTERFACE ZLIB::ZLIB)
else()
  find_package(fmt REQUIRED)
  find_package(nlohmann_json REQUIRED)
  find_package(CLI11 REQUIRED)
  find_package(Threads REQUIRED)
  find_package(ZLIB REQUIRED)
  target_link_libraries(kd_deps INTERFACE fmt::fmt nlohmann_json::nlohmann_json CLI11::CLI11
                        Threads::Threads ZLIB::ZLIB)
endif()

# libdeflate's compressor, built from the copy in third_party (the same code in both executables):
# compressed images are written with it. Optimised in every build type, as the tests write
# compressed images too.
enable_language(C)
if(KD_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${KD_CCACHE})
endif()
set(kd_libdeflate_dir ${CMAKE_SOURCE_DIR}/third_party/libdeflate)
add_library(kd_libdeflate STATIC
  ${kd_libdeflate_dir}/lib/deflate_compress.c ${kd_libdeflate_dir}/lib/zlib_compress.c
  ${kd_libdeflate_dir}/lib/adler32.c ${kd_libdeflate_dir}/lib/utils.c
  ${kd_libdeflate_dir}/lib/x86/cpu_features.c ${kd_libdeflate_dir}/lib/arm/cpu_features.c)
set_target_properties(kd_libdeflate PROPERTIES C_STANDARD 99 C_EXTENSIONS ON)
target_compile_options(kd_libdeflate PRIVATE -O2 -w)
target_include_directories(kd_libdeflate SYSTEM PUBLIC ${kd_libdeflate_dir})
target_link_libraries(kd_deps INTERFACE kd_libdeflate)
