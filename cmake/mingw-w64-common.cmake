# Shared part of the mingw-w64 toolchain files; NIBLO_MINGW_TRIPLET names the target.
set(CMAKE_SYSTEM_NAME Windows)
if(NIBLO_MINGW_TRIPLET MATCHES "^x86_64")
  set(CMAKE_SYSTEM_PROCESSOR AMD64)
else()
  set(CMAKE_SYSTEM_PROCESSOR x86)
endif()

set(CMAKE_C_COMPILER ${NIBLO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NIBLO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${NIBLO_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${NIBLO_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program of the build (niblo.exe, the unit tests, the test helpers) carries its
# C and C++ runtime inside, so wine or a bare Windows runs it without extra DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

