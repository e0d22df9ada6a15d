# Cross build for 32-bit Windows with Debian's mingw-w64 (g++-mingw-w64-i686-posix),
# the build that the recorder's 32-bit client programs load:
#
#   cmake -S . -B out/windows-x86 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake -DVELMORA_BENCH=OFF
#
# The tests run under 32-bit Wine (Debian's wine32, package of the i386
# architecture), which a 64-bit prefix runs as well. mingw-w64-common.cmake
# says what both Windows builds share.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(VELMORA_MINGW_TRIPLET i686-w64-mingw32)
set(VELMORA_WINE_LOADER wine)
# Floating point in SSE2 registers, as on x64: the x87 unit's wider
# intermediates would round some values otherwise (a progress of 290 bytes in
# 1000 would show 29 %, not 28 %). Callers of the exports and Windows itself
# keep the stack aligned to 4 bytes only: functions that need more realign it.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse -mincoming-stack-boundary=2")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -mincoming-stack-boundary=2")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
