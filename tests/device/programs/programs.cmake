# Programs that the device tests run on the camera: the service's own library
# calls, one per command line, so a test can drive them against the real
# kernel drivers. Included only by the armhf tree (cmake/armhf-tree.cmake),
# once every library target exists.
file(GLOB _programs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
foreach(_src ${_programs})
  get_filename_component(_name ${_src} NAME_WE)
  add_executable(${_name} ${_src})
  cam_on_top(${_name})
  set_target_properties(${_name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endforeach()
# flashwrite times the writers' pauses apart: its calls of Common_Sleep go
# through a wrapper of its own (flashwrite.cpp).
target_link_options(flashwrite PRIVATE "LINKER:--wrap=_Z12Common_Sleepjj")
