# Cross-builds the Windows program (x86-64) with Debian's mingw-w64 compilers. The posix
# thread model is the one whose C++ runtime has std::thread and friends; everything is
# linked statically, so niblo.exe needs no DLL beside the system's own.
set(NIBLO_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
