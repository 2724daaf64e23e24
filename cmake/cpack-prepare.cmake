# Run by CPack on the staged installation just before a package is made. A Debian
# package gets what Debian asks of it beyond the installation: the manual pages compressed
# with gzip -9n (no name, no time stamp), a changelog, the lintian overrides, and a
# program without the compiler's .comment and .note sections.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(stage "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(packaging "${CMAKE_CURRENT_LIST_DIR}/../packaging")

function(gzip_file path)
  execute_process(COMMAND gzip -9nf "${path}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${path}")
  endif()
endfunction()

file(GLOB_RECURSE pages "${stage}/share/man/man*/*.[1-9]")
foreach(page ${pages})
  gzip_file("${page}")
endforeach()

# SOURCE_DATE_EPOCH, when set, makes the date (and so the package) reproducible.
string(TIMESTAMP NIBLO_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file("${packaging}/changelog.in" "${stage}/share/doc/niblo/changelog" @ONLY)
gzip_file("${stage}/share/doc/niblo/changelog")

configure_file("${packaging}/lintian-overrides" "${stage}/share/lintian/overrides/niblo"
               COPYONLY)

if(CPACK_NIBLO_STRIP)
  file(GLOB programs "${stage}/bin/*")
  foreach(program ${programs})
    execute_process(COMMAND "${CPACK_NIBLO_STRIP}" --remove-section=.comment
                            --remove-section=.note "${program}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${CPACK_NIBLO_STRIP} could not strip ${program}")
    endif()
  endforeach()
endif()
