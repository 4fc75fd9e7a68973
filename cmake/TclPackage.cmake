# The shape of a Tcl package library of this project: built with Tcl stubs,
# named for the Tcl it was built against, placed beside the others in
# ${TRAMEUR_PACKAGE_DIR} (where pkgIndex.tcl is), exporting only its init
# function.
#
# Tcl 9 interpreters load only libraries built with Tcl 9 headers, and those
# carry "tcl9" before the package's file name, so that the two builds stand
# side by side in one package folder.
if(TCL_VERSION VERSION_GREATER_EQUAL 9.0)
  set(TRAMEUR_TCL9_PREFIX tcl9)
else()
  set(TRAMEUR_TCL9_PREFIX "")
endif()
if(WIN32)
  set(TRAMEUR_LIBRARY_PREFIX "")
  set(TRAMEUR_LIBRARY_SUFFIX .dll)
else()
  set(TRAMEUR_LIBRARY_PREFIX lib)
  set(TRAMEUR_LIBRARY_SUFFIX .so)
endif()
set(TRAMEUR_PACKAGE_DIR ${CMAKE_BINARY_DIR}/tcl)

# A directory of its own under a folder where the Tcl built for looks for
# packages, as that tclsh says, named from that Tcl's prefix so that
# --prefix at install time still holds. A folder that the install prefix
# holds as well comes first (Debian's tclsh looks in /usr/local/lib/tcltk and
# /usr/lib/tcltk); else the shortest, and with the prefix left to its default
# the install goes into the Tcl's own prefix.
set(default_dir lib/trameur1.0)
if(NOT WIN32 AND NOT CMAKE_CROSSCOMPILING AND TCLSH AND TCL_PREFIX
   AND NOT DEFINED CACHE{TRAMEUR_TCL_INSTALL_DIR})
  execute_process(COMMAND ${TCLSH} ${CMAKE_CURRENT_LIST_DIR}/tcl_paths.tcl
    OUTPUT_VARIABLE tcl_paths RESULT_VARIABLE failed ERROR_QUIET)
  string(REPLACE "\n" ";" tcl_paths "${tcl_paths}")
  set(from_tcl "")
  set(from_both "")
  foreach(path ${tcl_paths})
    file(RELATIVE_PATH relative "${TCL_PREFIX}" "${path}")
    if(failed OR NOT IS_ABSOLUTE "${path}" OR relative MATCHES "^\\.\\.(/|$)" OR relative STREQUAL "")
      continue()
    endif()
    string(LENGTH "${relative}" length)
    string(LENGTH "${from_tcl}" shortest)
    if(NOT from_tcl OR length LESS shortest)
      set(from_tcl "${relative}")
    endif()
    if(NOT from_both AND "${CMAKE_INSTALL_PREFIX}/${relative}" IN_LIST tcl_paths)
      set(from_both "${relative}")
    endif()
  endforeach()
  if(from_both)
    set(default_dir ${from_both}/trameur1.0)
  elseif(from_tcl)
    set(default_dir ${from_tcl}/trameur1.0)
    if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
      set(CMAKE_INSTALL_PREFIX "${TCL_PREFIX}" CACHE PATH "Install path prefix" FORCE)
    else()
      message(WARNING "${TCLSH} looks for packages in none of ${CMAKE_INSTALL_PREFIX}'s folders: "
                      "the package installed there needs TCLLIBPATH")
    endif()
  else()
    message(WARNING "${TCLSH} names no package folder under ${TCL_PREFIX}: ${default_dir}")
  endif()
endif()
set(TRAMEUR_TCL_INSTALL_DIR ${default_dir} CACHE STRING
    "Where cmake --install puts the package: relative to the prefix, or absolute")
include(GenerateExportHeader)

# Compiles `target`, a static library of code that calls Tcl, as the package
# libraries that link it are compiled: through the stubs, hidden. The archive
# stays out of the package folder (tcl/ builds into it).
function(trameur_tcl_library target)
  trameur_warnings(${target})
  set_target_properties(${target} PROPERTIES
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/archives
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${target} PRIVATE Tcl::Stubs)
endfunction()

# Compiles `target` as a package library.
function(trameur_tcl_package target)
  trameur_warnings(${target})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${TRAMEUR_TCL9_PREFIX}${target}
    PREFIX "${TRAMEUR_LIBRARY_PREFIX}"
    SUFFIX "${TRAMEUR_LIBRARY_SUFFIX}"
    LIBRARY_OUTPUT_DIRECTORY ${TRAMEUR_PACKAGE_DIR}
    RUNTIME_OUTPUT_DIRECTORY ${TRAMEUR_PACKAGE_DIR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
  generate_export_header(${target} BASE_NAME ${target}
                         EXPORT_FILE_NAME ${CMAKE_CURRENT_BINARY_DIR}/${target}_export.h)
  install(TARGETS ${target}
    LIBRARY DESTINATION ${TRAMEUR_TCL_INSTALL_DIR}
    RUNTIME DESTINATION ${TRAMEUR_TCL_INSTALL_DIR})
endfunction()

# Links `target` after its other libraries: the stub library (with Tcl's
# headers and USE_TCL_STUBS) last, since every library before it may call Tcl
# through it; only `init` leaves it.
function(trameur_tcl_package_link target init)
  target_link_libraries(${target} PRIVATE Tcl::Stubs)
  if(NOT WIN32 AND NOT APPLE)
    set(TRAMEUR_INIT_FUNCTIONS ${init})
    set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
    configure_file(${CMAKE_SOURCE_DIR}/tcl/trameur.map.in ${map} @ONLY)
    target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
    if(NOT TRAMEUR_SANITIZE AND NOT TRAMEUR_FUZZ)
      # Through the stubs, nothing is left for the interpreter to resolve.
      target_link_options(${target} PRIVATE "LINKER:--no-undefined")
    endif()
  endif()
endfunction()
