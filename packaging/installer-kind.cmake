# Run by CPack after the staging install, before the archive is made: the package's
# installer-kind marker beside the executable, naming the kind of package being built. A bare
# install has no marker, so its client reads "unknown".
if(CPACK_GENERATOR STREQUAL "DEB")
  file(GLOB_RECURSE programs LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/opt/palvorn/bin/palvorn"
                                                    "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/opt/palvorn/bin/palvorn")
  if(NOT programs)
    message(FATAL_ERROR "installer-kind: no opt/palvorn/bin/palvorn under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
  endif()
  foreach(program IN LISTS programs)
    get_filename_component(bin "${program}" DIRECTORY)
    file(WRITE "${bin}/installer-kind" "deb")
  endforeach()
endif()
