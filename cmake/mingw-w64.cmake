# Cross-builds for Windows with Debian's mingw-w64 (posix threads):
#   cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DTCL_CONFIG=<Windows Tcl>/lib/tclConfig.sh
# TRAMEUR_WINDOWS_ARCH picks x86_64 (the default) or i686.
set(TRAMEUR_WINDOWS_ARCH "x86_64" CACHE STRING "x86_64 or i686")
set(triplet ${TRAMEUR_WINDOWS_ARCH}-w64-mingw32)

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${TRAMEUR_WINDOWS_ARCH})
set(CMAKE_C_COMPILER ${triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${triplet}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Nothing ships the MinGW runtime DLLs beside a Tcl extension: link it in.
# The package is a MODULE library, so the module flags need it as well.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
endforeach()

# Tests run the programs under Wine.
find_program(TRAMEUR_WINE wine)
if(TRAMEUR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TRAMEUR_WINE})
endif()
