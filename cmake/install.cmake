# What `make install` and the Debian package hold: the laptop's tools,
# camtool and pkgtool, with their man pages (made by help2man from their
# own help, cmake/man-pages.sh) and their bash completion. The camera's
# programs (update, sysinit, module-sim) go into a firmware image, not here.
include(GNUInstallDirs)
install(TARGETS camtool pkgtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/tools/camtool/camtool.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME camtool)
# bash-completion ships a completion of its own for a "pkgtool" (another
# system's). Under /usr ours goes to the folder it reads at start-up, which
# wins over its on-demand one; under any other prefix the on-demand folder
# there comes first anyway.
set(CAM_PKGTOOL_COMPLETION /etc/bash_completion.d/pkgtool)
install(CODE "
  set(_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/bash-completion/completions\")
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    get_filename_component(_dir ${CAM_PKGTOOL_COMPLETION} DIRECTORY)
  endif()
  file(INSTALL ${PROJECT_SOURCE_DIR}/tools/pkgtool/pkgtool.bash-completion DESTINATION \${_dir} RENAME pkgtool)")
find_program(CAM_HELP2MAN help2man)
if(CAM_HELP2MAN)
  install(CODE "execute_process(COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/man-pages.sh $<TARGET_FILE_DIR:camtool>
                  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1\" COMMAND_ERROR_IS_FATAL ANY)")
else()
  message(STATUS "help2man not found: make install leaves out the man pages (scripts/deps.sh installs it)")
endif()

# make package: build/package/camupdate-tools_VERSION_ARCH.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME camupdate-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "camupdate developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "find, configure and update the network cameras of a LAN")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "camtool finds the cameras of a LAN by broadcast, sets their addresses, MAC
addresses and serial numbers, and installs firmware packages on many of them
at once, serving the package itself over TFTP. pkgtool builds, lists and
verifies those packages.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion")
# setcap, for the commands that need a capability instead of root.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libcap2-bin")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# What dpkg keeps when the user has changed it: everything under /etc.
file(WRITE ${CMAKE_BINARY_DIR}/package-control/conffiles "${CAM_PKGTOOL_COMPLETION}\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/package-control/conffiles)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
