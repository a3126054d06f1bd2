# cam_library(NAME DIR DEPS...): one static library per source folder, from
# every .cpp in it. A folder with no sources yet gives an interface library,
# so the tree configures while subsystems are still being filled in.
function(cam_library name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER _srcs EXCLUDE REGEX ".*/main\\.cpp$")
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# cam_tool(NAME): a program of tools/NAME/, built from every .cpp there.
function(cam_tool name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(_srcs)
    add_executable(${name} ${_srcs})
    target_link_libraries(${name} PRIVATE ${ARGN})
  endif()
endfunction()

# CTest time-outs, set for a loaded 2-core machine: a test that reaches one
# has hung, it is not slow. Trees that run everything several times slower
# (qemu-arm, the sanitizers) multiply them.
set(CAM_TIMEOUT_UNIT_S 300)
set(CAM_TIMEOUT_SYSTEM_S 900)
set(CAM_TIMEOUT_DEVICE_S 900)
set(CAM_TIMEOUT_FACTOR 1)
if(CMAKE_CROSSCOMPILING_EMULATOR OR CAM_SANITIZE)
  set(CAM_TIMEOUT_FACTOR 4)
endif()
math(EXPR CAM_TIMEOUT_UNIT_S "${CAM_TIMEOUT_UNIT_S} * ${CAM_TIMEOUT_FACTOR}")
math(EXPR CAM_TIMEOUT_SYSTEM_S "${CAM_TIMEOUT_SYSTEM_S} * ${CAM_TIMEOUT_FACTOR}")
