# Finds Tcl through its tclConfig.sh (or pkg-config), so the package builds
# against any Tcl installation: -DTCL_CONFIG=/path/to/tclConfig.sh picks one.
# Sets TCL_VERSION, TCL_INCLUDE_DIRS, TCL_STUB_LIBRARY, TCLSH and TCL_PREFIX,
# and the imported targets:
#   Tcl::Stubs  Tcl's headers, USE_TCL_STUBS and the stub library: what code
#               that goes into a package library compiles and links with
#   Tcl::Tcl    Tcl's headers and the Tcl library itself, for programs that
#               make interpreters of their own (outside Windows, when found)

if(NOT TCL_CONFIG)
  find_file(TCL_CONFIG tclConfig.sh
    PATHS /usr/lib/x86_64-linux-gnu/tcl8.6 /usr/lib/tcl8.6 /usr/lib64/tcl8.6 /usr/local/lib
          /usr/lib/tcl9.0 /usr/local/lib/tcl9.0 /usr/lib /usr/lib64
    NO_DEFAULT_PATH)
endif()

# tclConfig.sh is a shell script (Debian's in /usr/lib/tcl8.6 only sources the
# real one), so let a shell read it.
find_program(TRAMEUR_SH sh)
function(_trameur_tcl_var file name out)
  if(TRAMEUR_SH)
    execute_process(COMMAND ${TRAMEUR_SH} -c ". \"$1\" && eval printf '%s' \"\\$$2\"" sh "${file}" ${name}
      OUTPUT_VARIABLE value RESULT_VARIABLE failed ERROR_QUIET)
    if(failed)
      set(value "")
    endif()
  else()
    file(STRINGS "${file}" line REGEX "^${name}=")
    string(REGEX REPLACE "^${name}='?([^']*)'?$" "\\1" value "${line}")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

if(TCL_CONFIG AND EXISTS "${TCL_CONFIG}")
  _trameur_tcl_var("${TCL_CONFIG}" TCL_VERSION TCL_VERSION)
  _trameur_tcl_var("${TCL_CONFIG}" TCL_INCLUDE_SPEC include_spec)
  _trameur_tcl_var("${TCL_CONFIG}" TCL_STUB_LIB_PATH TCL_STUB_LIBRARY)
  _trameur_tcl_var("${TCL_CONFIG}" TCL_PREFIX TCL_PREFIX)
  _trameur_tcl_var("${TCL_CONFIG}" TCL_EXEC_PREFIX tcl_exec_prefix)
  string(REGEX MATCHALL "-I[^ ]+" include_flags "${include_spec}")
  set(TCL_INCLUDE_DIRS "")
  foreach(flag ${include_flags})
    string(SUBSTRING "${flag}" 2 -1 dir)
    list(APPEND TCL_INCLUDE_DIRS "${dir}")
  endforeach()
  if(NOT TCL_STUB_LIBRARY OR NOT EXISTS "${TCL_STUB_LIBRARY}")
    _trameur_tcl_var("${TCL_CONFIG}" TCL_STUB_LIB_FILE stub_file)
    get_filename_component(config_dir "${TCL_CONFIG}" DIRECTORY)
    find_library(TCL_STUB_LIBRARY NAMES ${stub_file} tclstub${TCL_VERSION} tclstub
      HINTS "${config_dir}" "${config_dir}/.." "${tcl_exec_prefix}/lib")
  endif()
  find_program(TCLSH NAMES tclsh${TCL_VERSION} tclsh HINTS "${tcl_exec_prefix}/bin")
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(TCLPC REQUIRED tcl)
  set(TCL_VERSION "${TCLPC_VERSION}")
  set(TCL_INCLUDE_DIRS "${TCLPC_INCLUDE_DIRS}")
  set(TCL_PREFIX "${TCLPC_PREFIX}")
  find_library(TCL_STUB_LIBRARY NAMES tclstub${TCL_VERSION} tclstub HINTS ${TCLPC_LIBRARY_DIRS})
  find_program(TCLSH NAMES tclsh${TCL_VERSION} tclsh)
endif()

if(NOT TCL_INCLUDE_DIRS OR NOT TCL_STUB_LIBRARY)
  message(FATAL_ERROR "Tcl not found: install tcl-dev or pass -DTCL_CONFIG=/path/to/tclConfig.sh")
endif()
message(STATUS "Tcl ${TCL_VERSION}: ${TCL_INCLUDE_DIRS}, ${TCL_STUB_LIBRARY}, ${TCLSH}")

add_library(Tcl::Stubs STATIC IMPORTED)
set_target_properties(Tcl::Stubs PROPERTIES
  IMPORTED_LOCATION "${TCL_STUB_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${TCL_INCLUDE_DIRS}"
  INTERFACE_COMPILE_DEFINITIONS USE_TCL_STUBS)

if(NOT WIN32)
  get_filename_component(tcl_library_dir "${TCL_STUB_LIBRARY}" DIRECTORY)
  find_library(TRAMEUR_TCL_LIBRARY NAMES tcl${TCL_VERSION} tcl HINTS "${tcl_library_dir}")
  if(TRAMEUR_TCL_LIBRARY)
    add_library(Tcl::Tcl UNKNOWN IMPORTED)
    set_target_properties(Tcl::Tcl PROPERTIES
      IMPORTED_LOCATION "${TRAMEUR_TCL_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${TCL_INCLUDE_DIRS}")
  endif()
endif()
