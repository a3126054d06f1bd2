# What the armhf tree carries beyond the project's own targets, included once
# right after project(), before the project's warning flags:
# - GoogleTest and GoogleMock compiled from the sources that libgtest-dev
#   ships, so that no armhf package is installed on the host;
# - the device tier's programs (tests/device/programs), built for the camera
#   beside the service once every library target exists.
if(NOT PROJECT_NAME STREQUAL CMAKE_PROJECT_NAME OR TARGET gtest)
  return()
endif()
set(CAM_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (libgtest-dev)")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${CAM_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# googletest defines the GTest:: aliases itself; find_package(GTest) then
# takes them instead of the host's libraries.
set(_cfg ${CMAKE_BINARY_DIR}/googletest-config)
file(WRITE ${_cfg}/GTestConfig.cmake "# GTest:: targets are defined by the tree itself.\n")
file(WRITE ${_cfg}/GTestConfigVersion.cmake
     "set(PACKAGE_VERSION 1.12.1)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
set(GTest_DIR ${_cfg} CACHE PATH "GoogleTest built in this tree" FORCE)

set(_cam_device_programs ${CMAKE_SOURCE_DIR}/tests/device/programs/programs.cmake)
if(EXISTS ${_cam_device_programs})
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL include ${_cam_device_programs})
endif()
