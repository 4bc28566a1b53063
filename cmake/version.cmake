# The source revision is read from git on every build, so the version string always names the
# commit the executable was built from ("0000000" outside a git checkout).
set(kd_generated ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${kd_generated}/build_info)
add_custom_target(kd_revision
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
          -DOUTPUT=${kd_generated}/build_info/revision.h -P ${CMAKE_SOURCE_DIR}/cmake/write_revision.cmake
  BYPRODUCTS ${kd_generated}/build_info/revision.h
  COMMENT "Reading the source revision")
add_library(kd_version INTERFACE)
target_include_directories(kd_version INTERFACE ${kd_generated})
add_dependencies(kd_version kd_revision)
