# Cross-builds the 32-bit Windows program (i686) with Debian's mingw-w64 compilers.
set(NIBLO_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
