# Cross-builds the 32-bit Windows program (i686) with Debian's mingw-w64 compilers.
set(NIBLO_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# Every processor that runs a supported 32-bit Windows has SSE2, so this build takes it as
# given, as the x86-64 one does: the finder and the checksum then run the same vector
# kernels in both builds, and floating point stays off the x87 stack.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
