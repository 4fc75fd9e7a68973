# Installs the build into PREFIX and asks a stock tclsh, given only the parent
# of the package directory as a library path, for the package; then runs the
# installed tool. Then installs it where it goes by default, INSTALL_PREFIX
# (staged with DESTDIR and mounted over that prefix in a mount namespace of
# its own, so that the machine's folders are left alone), and asks TCLSH,
# with no library path at all, for the package there, and runs the installed
# tool by itself, with a tclsh in PATH that refuses to run.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
string(REPLACE "," ";" libraries "${LIBRARIES}")
foreach(file pkgIndex.tcl ${libraries})
  if(NOT EXISTS "${PREFIX}/${PACKAGE_DIR}/${file}")
    message(FATAL_ERROR "${file} not installed in ${PREFIX}/${PACKAGE_DIR}")
  endif()
endforeach()

get_filename_component(search_dir "${PREFIX}/${PACKAGE_DIR}" DIRECTORY)
file(WRITE "${PREFIX}/probe.tcl"
     "puts [package require Trameur]\nputs [llength [info commands LireVersion]]\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=TRAMEUR_LIBDIR "TCLLIBPATH=${search_dir}"
                        ${TCLSH} "${PREFIX}/probe.tcl"
                OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT output STREQUAL "1.0\n1\n")
  message(FATAL_ERROR "package require Trameur from ${search_dir}: ${output}${errors}")
endif()

# The tool, from bin/ and from beside the package, finds the package by
# itself: no library path, run from elsewhere.
find_program(bin_tool trameur PATHS "${PREFIX}/bin" NO_DEFAULT_PATH NO_CACHE)
if(NOT bin_tool)
  message(FATAL_ERROR "no executable trameur installed in ${PREFIX}/bin")
endif()
# A link to it in another folder, where the way from bin/ leads nowhere,
# finds the package too: absolute links to bin/trameur and to the copy
# beside the package, and a relative link to a link.
set(links "${PREFIX}/scratch/links")
file(MAKE_DIRECTORY "${links}/sub")
file(CREATE_LINK "${bin_tool}" "${links}/trameur" SYMBOLIC)
file(CREATE_LINK "${PREFIX}/${PACKAGE_DIR}/trameur" "${links}/beside" SYMBOLIC)
file(CREATE_LINK ../trameur "${links}/sub/trameur" SYMBOLIC)
foreach(tool "${bin_tool}" "${PREFIX}/${PACKAGE_DIR}/trameur" "${links}/trameur"
        "${links}/beside" "${links}/sub/trameur")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=TRAMEUR_LIBDIR --unset=TCLLIBPATH
                          ${TCLSH} "${tool}" boards
                  WORKING_DIRECTORY "${PREFIX}/share"
                  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT output MATCHES "^board 0: ")
    message(FATAL_ERROR "${tool} boards: ${status}: ${output}${errors}")
  endif()
endforeach()

# ---- The install into the default prefix, found by TCLSH alone.
if(NOT INSTALL_PREFIX)
  message(FATAL_ERROR "no INSTALL_PREFIX given")
endif()
find_program(unshare unshare NO_CACHE)
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT unshare OR NOT uid STREQUAL "0")
  set(why "the install into ${INSTALL_PREFIX}: needs root and unshare for a mount namespace")
  if("$ENV{CI}" STREQUAL "true")
    message(FATAL_ERROR "cannot test ${why}")
  endif()
  message(STATUS "skipped ${why}")
  file(REMOVE_RECURSE "${PREFIX}")
  return()
endif()
set(stage "${PREFIX}/stage")
set(own "${stage}${INSTALL_PREFIX}")
# A Tcl under that prefix (one built from source) is copied in, to run there.
string(FIND "${TCLSH}" "${INSTALL_PREFIX}/" at)
if(at EQUAL 0)
  file(COPY "${INSTALL_PREFIX}/" DESTINATION "${own}")
else()
  file(MAKE_DIRECTORY "${own}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env "DESTDIR=${stage}"
                        ${CMAKE_COMMAND} --install "${BUILD_DIR}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install with DESTDIR failed: ${status}")
endif()
if(NOT EXISTS "${own}/${PACKAGE_DIR}/pkgIndex.tcl")
  message(FATAL_ERROR "the default install put no pkgIndex.tcl in ${INSTALL_PREFIX}/${PACKAGE_DIR}")
endif()
file(MAKE_DIRECTORY "${PREFIX}/path")
file(WRITE "${PREFIX}/path/tclsh" "#!/bin/sh\necho \"the tclsh in PATH ran\" >&2\nexit 7\n")
file(CHMOD "${PREFIX}/path/tclsh" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
file(WRITE "${PREFIX}/probe.tcl"
     "package require Trameur\nputs [file dirname [lindex [package ifneeded Trameur 1.0] 1]]\n")
file(WRITE "${PREFIX}/own.sh" [=[
mount --bind "$1" "$2" || exit 1
tclsh=$3
shift 3
"$tclsh" "$1" || exit 1
shift
for tool in "$@"; do
  PATH=$path:$PATH "$tool" boards | head -n 1 || exit 1
done
]=])
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=TRAMEUR_LIBDIR --unset=TCLLIBPATH
                        --unset=TRAMEUR_DRIVER "path=${PREFIX}/path"
                        ${unshare} --mount --propagation private
                        sh "${PREFIX}/own.sh" "${own}" "${INSTALL_PREFIX}" "${TCLSH}"
                        "${PREFIX}/probe.tcl" "${INSTALL_PREFIX}/bin/trameur"
                        "${INSTALL_PREFIX}/${PACKAGE_DIR}/trameur"
                WORKING_DIRECTORY "${PREFIX}"
                OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
set(board_line "board 0: 0x6666:0x4E01 \"[^\"]*\" \"[^\"]*\" serial \"0001\"")
if(NOT status EQUAL 0 OR
   NOT output MATCHES "^${INSTALL_PREFIX}/${PACKAGE_DIR}\n${board_line}\n${board_line}\n$")
  message(FATAL_ERROR "the install into ${INSTALL_PREFIX}, without TCLLIBPATH: "
                      "${status}: ${output}${errors}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
