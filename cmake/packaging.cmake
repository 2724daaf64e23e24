# Packages made with CPack from the installation: a Debian package and a .tar.gz of the
# POSIX build, a .zip of the Windows build. `cpack` in the build directory (or the
# `package` target) makes them.
set(CPACK_PACKAGE_NAME niblo)
set(CPACK_PACKAGE_VENDOR "NIBLO developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "find, patch and compare bytes in files")
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
else()
  set(CPACK_GENERATOR DEB TGZ)
  set(NIBLO_PACKAGE_MAINTAINER
      "Seed 7dc8d0e5 maintainers <maintainers@users.noreply.c-seed-7dc8d0e5.example>"
      CACHE STRING "Maintainer named in the Debian package")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${NIBLO_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # The long description; CPack puts the summary above it and indents it.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "NIBLO finds a value (text, or hex bytes) in a file and lists where it
occurs, or writes a patched copy in which each occurrence is replaced by
another value that may be longer, shorter or empty. An offset and a counter
choose which matches are acted on. The result replaces the source in one
step, with an optional backup, or goes into an output directory, keeping the
time stamp and permissions.

It also compares two files byte by byte in one of five table styles, and
repairs the checksum of a Windows (PE/COFF) executable after a patch.")
  # The libraries the program links are found by dpkg-shlibdeps where it is installed
  # (package dpkg-dev); without it they are stated.
  find_program(NIBLO_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NIBLO_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
  endif()
  # The bash completion the package installs is loaded by the bash-completion package;
  # without it the completion lies unused, though niblo works as well.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
  # What a Debian package holds beyond the installation (which keeps niblo.1 plain):
  # see cpack-prepare.cmake.
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/cpack-prepare.cmake)
  set(CPACK_NIBLO_STRIP ${CMAKE_STRIP})
endif()

include(CPack)
