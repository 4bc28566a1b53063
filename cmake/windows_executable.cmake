# Korvadisk.exe: console subsystem, wmain, static, with its manifest embedded.
enable_language(RC)
target_sources(Korvadisk PRIVATE ${CMAKE_SOURCE_DIR}/platform/win32/resources/korvadisk.rc)
target_link_options(Korvadisk PRIVATE -municode -static -static-libgcc -static-libstdc++)
set_target_properties(Korvadisk PROPERTIES OUTPUT_NAME Korvadisk SUFFIX ".exe")
