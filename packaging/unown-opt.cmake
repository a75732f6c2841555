# Run by CPack after the package is made: takes the entry of /opt itself out of its data
# archive. CPack lists every parent folder of the files, so the package would own /opt, and
# dpkg would try to remove it with the package ("directory '/opt' not empty so not removed").
# /opt is there on every Debian system: base-files makes it.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  get_filename_component(work "${deb}.unown-opt" ABSOLUTE)
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}")
  execute_process(COMMAND ar x "${deb}" WORKING_DIRECTORY "${work}" COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB data RELATIVE "${work}" "${work}/data.tar.*")
  file(GLOB control RELATIVE "${work}" "${work}/control.tar.*")
  if(NOT data MATCHES "^data\\.tar\\.gz$" OR NOT control)
    message(FATAL_ERROR "unown-opt: ${deb} holds '${data}' and '${control}'; expected a gzip data archive")
  endif()
  execute_process(COMMAND gzip -d data.tar.gz WORKING_DIRECTORY "${work}" COMMAND_ERROR_IS_FATAL ANY)
  # The archive is written anew without that one entry: GNU tar's --delete dropped other
  # entries of this archive (folders and a file after the deleted one went missing).
  execute_process(COMMAND tar -tf data.tar WORKING_DIRECTORY "${work}" OUTPUT_VARIABLE entries
                  COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" entries "${entries}")
  list(FILTER entries EXCLUDE REGEX "^$")
  list(FIND entries "./opt/" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "unown-opt: no ./opt/ entry to take out of ${deb}")
  endif()
  list(REMOVE_AT entries ${at})
  list(JOIN entries "\n" kept)
  file(WRITE "${work}/kept" "${kept}\n")
  file(MAKE_DIRECTORY "${work}/root")
  execute_process(COMMAND tar -xpf ../data.tar WORKING_DIRECTORY "${work}/root" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE "${work}/data.tar")
  execute_process(COMMAND tar --create --no-recursion --format=gnu --numeric-owner --owner=0 --group=0
                          -f ../data.tar -T ../kept
                  WORKING_DIRECTORY "${work}/root" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${work}/root")
  file(REMOVE "${work}/kept")
  execute_process(COMMAND gzip -9n data.tar WORKING_DIRECTORY "${work}" COMMAND_ERROR_IS_FATAL ANY)
  # dpkg reads the members in this order; D: no time stamps or owners of the build machine.
  file(REMOVE "${deb}")
  execute_process(COMMAND ar rcD "${deb}" debian-binary ${control} data.tar.gz WORKING_DIRECTORY "${work}"
                  COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${work}")
endforeach()
