# Cross build for the camera: 32-bit ARM (armhf), Debian's cross g++.
# Programs are linked static so that they run on the board's initramfs and
# under qemu-arm-static without an armhf sysroot installed on the host.
# GoogleTest for armhf is built inside the tree from /usr/src/googletest,
# and the device tier's own programs beside ours (cmake/armhf-tree.cmake).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Every object is built by this one compiler: its notes on the argument
# passing of GCC 7.1 (unoptimised test code shows them) are noise.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(CAM_QEMU_ARM qemu-arm-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CAM_QEMU_ARM})

set(CMAKE_PROJECT_camupdate_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/armhf-tree.cmake)
