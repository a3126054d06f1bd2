# The layers, lowest first: each source folder is one static library that
# may use the folders below it and none above. A library's include path is a
# folder of links to exactly those folders (build/layers/<folder>/), so an
# #include of a folder above does not compile, and it links only downward.
# Tools, tests, benchmarks and fuzz targets sit on top and see everything.
set(CAM_LAYERS common message wire device update service)

# cam_library(): the library cam_<folder> of the current source folder, from
# every .cpp in it but main.cpp.
function(cam_library)
  get_filename_component(_layer ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  list(FIND CAM_LAYERS ${_layer} _index)
  if(_index LESS 0)
    message(FATAL_ERROR "${_layer} is not a layer: add it to CAM_LAYERS in cmake/cam.cmake")
  endif()
  set(_view ${CMAKE_BINARY_DIR}/layers/${_layer})
  file(REMOVE_RECURSE ${_view})
  file(MAKE_DIRECTORY ${_view})
  set(_below)
  foreach(_i RANGE 0 ${_index})
    list(GET CAM_LAYERS ${_i} _seen)
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${_seen} ${_view}/${_seen} SYMBOLIC)
    if(_i LESS _index)
      list(PREPEND _below cam_${_seen})
    endif()
  endforeach()
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER _srcs EXCLUDE REGEX ".*/main\\.cpp$")
  add_library(cam_${_layer} STATIC ${_srcs})
  # Private: what links a library gets its own view, never this one's.
  target_include_directories(cam_${_layer} PRIVATE ${_view})
  target_link_libraries(cam_${_layer} PUBLIC ${_below} ${ARGN})
endfunction()

# cam_on_top(TARGET): a target above every layer (a tool, a test, a
# benchmark): it sees the whole tree and links the service and all below,
# and the tools' option parser.
function(cam_on_top target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE cam_service)
  if(NOT target STREQUAL cam_cli)
    target_link_libraries(${target} PRIVATE cam_cli)
  endif()
endfunction()

# cam_tool(NAME): the program NAME of tools/NAME/, from its main.cpp; the
# folder's other .cpp files are the library tool_NAME, which fuzz targets
# and tests of the tool's parts link too. A folder without a main.cpp is
# one program.
function(cam_tool name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(_main ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  if(EXISTS ${_main})
    list(REMOVE_ITEM _srcs ${_main})
    add_executable(${name} ${_main})
    if(_srcs)
      add_library(tool_${name} STATIC ${_srcs})
      cam_on_top(tool_${name})
      target_link_libraries(tool_${name} PUBLIC ${ARGN})
      target_link_libraries(${name} PRIVATE tool_${name})
    endif()
  else()
    add_executable(${name} ${_srcs})
  endif()
  cam_on_top(${name})
  target_link_libraries(${name} PRIVATE ${ARGN})
endfunction()

# cam_tool_library(NAME): a tools/ folder that is no program but a library
# the tools share (tools/cli: cam_cli), from every .cpp there.
function(cam_tool_library name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${_srcs})
  cam_on_top(${name})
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
