# What goes with the package libraries to a user. On Windows: a version
# resource in each library (scripts/windows-zip.sh makes the zip). Elsewhere:
# the Debian package of the Linux build (`cpack -G DEB` in the build folder):
# both Tcl packages where the stock tclsh finds them, the tool in /usr/bin,
# the manual pages and the udev rule that gives the boards to their users.
if(NOT TARGET trameur)
  return()
endif()

if(WIN32)
  string(REGEX MATCH "^[0-9]+" rc_tcl "${TCL_VERSION}")
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(rc_width 64)
  else()
    set(rc_width 32)
  endif()
  # The copyright line of LICENSE, which goes with the libraries.
  file(STRINGS ${CMAKE_SOURCE_DIR}/LICENSE rc_copyright REGEX "^Copyright " LIMIT_COUNT 1)
  # The zip renames the package library by width (scripts/windows-zip.sh):
  # its resource names the file as the user gets it.
  set(TRAMEUR_RC_FILENAME "" CACHE STRING
    "OriginalFilename of the Trameur library's version resource (default: its built name)")
  foreach(target trameur trameursim)
    if(TARGET ${target})
      string(REPLACE "trameur" "Trameur" rc_package ${target})
      set(rc_filename "${TRAMEUR_TCL9_PREFIX}${target}.dll")
      if(target STREQUAL "trameur" AND TRAMEUR_RC_FILENAME)
        set(rc_filename "${TRAMEUR_RC_FILENAME}")
      endif()
      set(rc_description "${rc_package} ${PROJECT_VERSION}, Tcl package (Tcl ${rc_tcl}, ${rc_width}-bit)")
      configure_file(${CMAKE_SOURCE_DIR}/cmake/version.rc.in ${CMAKE_BINARY_DIR}/${target}_version.rc
                     @ONLY)
      target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/${target}_version.rc)
    endif()
  endforeach()
  return()
endif()

# What the Debian package alone holds, beyond a plain cmake --install (the
# component "deb"): the udev rule, which udev reads under /usr/lib only, and
# the tool in /usr/bin, unless the tool's own rules, which run first, put it
# there already. From /usr/bin it finds the package on the stock auto_path.
install(FILES ${CMAKE_SOURCE_DIR}/usbhost/70-trameur.rules
  DESTINATION lib/udev/rules.d COMPONENT deb EXCLUDE_FROM_ALL)
# The manual pages compressed as Debian wants them: gzip -9n, no name or
# time in the header, so that two builds give the same bytes. The plain
# install's uncompressed pages (the component "man") stay out of the package.
find_program(TRAMEUR_GZIP gzip REQUIRED)
set(compressed "")
foreach(page mann/trameur.n mann/trameursim.n man1/trameur.1)
  get_filename_component(name ${page} NAME)
  get_filename_component(section ${page} DIRECTORY)
  set(output ${CMAKE_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/doc/${name} ${CMAKE_BINARY_DIR}/man/${page}
    COMMAND ${TRAMEUR_GZIP} -9nf ${CMAKE_BINARY_DIR}/man/${page}
    DEPENDS ${CMAKE_SOURCE_DIR}/doc/${name} VERBATIM)
  install(FILES ${output} DESTINATION share/man/${section} COMPONENT deb EXCLUDE_FROM_ALL)
  list(APPEND compressed ${output})
endforeach()
add_custom_target(trameur_man_gz ALL DEPENDS ${compressed})
# Debian keeps a package's license as its copyright file.
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION share/doc/trameur RENAME copyright
  COMPONENT deb EXCLUDE_FROM_ALL)
install(CODE "
  if(NOT EXISTS \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/trameur\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/bin\" TYPE PROGRAM
         FILES \"${CMAKE_SOURCE_DIR}/tools/trameur\")
  endif()" COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trameur)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Trameur developers <trameur@invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tcl package driving a USB FPGA board")
set(CPACK_PACKAGE_DESCRIPTION
  "Trameur and Trameursim 1.0 for Tcl 8: commands that write and read the board's\
 registers, read its versions and load an FPGA configuration, on real boards through libusb\
 or on an emulated board; the trameur command-line tool.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# One package holding the default component, then "deb".
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified deb)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION interpreters)
# Built with Tcl stubs: any tclsh from 8.6 (Debian's) loads it; dpkg-shlibdeps
# adds what the libraries link (the C and C++ runtimes, libusb).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tcl (>= 8.6) | tcl8.6")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
