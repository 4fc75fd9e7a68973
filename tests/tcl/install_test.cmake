# Installs the build into PREFIX and asks a stock tclsh, given only the parent
# of the package directory as a library path, for the package; then runs the
# installed tool.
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
file(REMOVE_RECURSE "${PREFIX}")
