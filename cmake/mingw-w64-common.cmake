# What the cross builds for Windows with Debian's mingw-w64 share; included by
# mingw-w64-x86_64.cmake and mingw-w64-i686.cmake once they have set
# CMAKE_SYSTEM_PROCESSOR, VELMORA_MINGW_TRIPLET and VELMORA_WINE_LOADER.
#
# The -posix compilers give the C++ threads and std::mutex that the tests and
# the tools use; the core uses the system's own (platform/), and velmora.dll
# keeps winpthreads out altogether (platform/win32/runtime_threads_win32.cpp). The GCC runtime, libstdc++ and winpthread are linked in
# statically, so velmora.dll, AudioDecV33.dll and the programs need nothing
# beside themselves but the system's own DLLs. Programs built here run under
# Wine (see cmake/wine-run.sh) when CTest or a build step starts them.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${VELMORA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELMORA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VELMORA_MINGW_TRIPLET}-windres)

# Libraries and headers come from the target's tree only; programs run on the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VELMORA_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(VELMORA_STATIC_RUNTIME "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${VELMORA_STATIC_RUNTIME}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${VELMORA_STATIC_RUNTIME}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${VELMORA_STATIC_RUNTIME}")

# Wine runs the test programs: Debian keeps its loaders out of PATH.
find_program(VELMORA_WINE NAMES ${VELMORA_WINE_LOADER} PATHS /usr/lib/wine /usr/lib64/wine
             NO_DEFAULT_PATH DOC "The Wine loader that runs the programs of this build")
set(VELMORA_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH
    "The Wine prefix of this build's test runs")
if(VELMORA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${VELMORA_WINE} ${VELMORA_WINEPREFIX}
      ${CMAKE_BINARY_DIR}/bin/wine_status.exe)
endif()
