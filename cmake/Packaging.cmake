# The Debian package: the client and the libraries it loads under /opt/palvorn, a launcher in
# /usr/bin, the desktop entry and the hicolor icons. `scripts/package.sh` builds it with CPack.
if(NOT PALVORN_DESKTOP)
  return()
endif()

set(palvorn_prefix opt/palvorn)
install(TARGETS palvorn RUNTIME DESTINATION ${palvorn_prefix}/bin)
# The room library and our Node-API shim, where the client looks for them: ../lib/palvorn from
# its own folder.
install(FILES ${PALVORN_ROOM_LIB_DIR}/rtc-node.linux-x64-gnu.node DESTINATION ${palvorn_prefix}/lib/palvorn)
install(TARGETS palvorn_napi_shim LIBRARY DESTINATION ${palvorn_prefix}/lib/palvorn)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/palvorn.sh DESTINATION usr/bin RENAME palvorn)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/com.velmora.desktop.desktop DESTINATION usr/share/applications)
# What Debian asks of every package: its copyright and changelog, a manual page, and lintian's
# overrides for what a self-contained client under /opt cannot avoid (each with its reason).
set(palvorn_doc usr/share/doc/palvorn)
set(packaging_out ${CMAKE_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/palvorn.1.in ${packaging_out}/palvorn.1 @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog ${packaging_out}/changelog COPYONLY)
foreach(doc IN ITEMS palvorn.1 changelog)
  # -n: no name or time stamp, so the same input makes the same file.
  execute_process(COMMAND gzip -9n -c ${packaging_out}/${doc}
                  OUTPUT_FILE ${packaging_out}/${doc}.gz COMMAND_ERROR_IS_FATAL ANY)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${packaging_out}/changelog.gz DESTINATION ${palvorn_doc})
install(FILES ${packaging_out}/palvorn.1.gz DESTINATION usr/share/man/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides DESTINATION usr/share/lintian/overrides
        RENAME palvorn)
foreach(icon IN ITEMS "32x32.png:32x32" "128x128.png:128x128" "128x128@2x.png:256x256")
  string(REPLACE ":" ";" icon "${icon}")
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${file} DESTINATION usr/share/icons/hicolor/${size}/apps
          RENAME com.velmora.desktop.png)
endforeach()

# CPack's install step builds only what it installs (scripts/package.sh builds those targets),
# not the tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME palvorn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Velmora)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client for the Palvorn voice and text chat service")
# CPack keeps the lines as they are; Debian wants them under 80 characters.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Palvorn shows the Palvorn web app in a window of its own and adds what a"
  "browser tab cannot: screen and window share with the program's sound,"
  "push-to-talk while the window is in the background, desktop notifications,"
  "a tray icon with the unread count, start with the session, a single running"
  "instance, remembered window placement, a built-in loading and offline page,"
  "and signed updates of this package.")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME "palvorn_${PROJECT_VERSION}_amd64.deb")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Velmora <desktop@velmora.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The system libraries it links (Qt, sodium, ...), found by dpkg-shlibdeps; and libcurl, which
# the update check loads when it runs (7.85 for its protocol options by name).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0)")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS /${palvorn_prefix}/lib/palvorn)
# The update's installer runs through pkexec.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS pkexec)
# Without debugging symbols: the package carries the program, not its build.
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/installer-kind.cmake)
# /opt itself belongs to the system (base-files makes it), not to this package.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/unown-opt.cmake)
# gzip: the step above rewrites the data archive and expects it.
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
include(CPack)
