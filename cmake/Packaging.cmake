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
foreach(icon IN ITEMS "32x32.png:32x32" "128x128.png:128x128" "128x128@2x.png:256x256")
  string(REPLACE ":" ";" icon "${icon}")
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${file} DESTINATION usr/share/icons/hicolor/${size}/apps
          RENAME com.velmora.desktop.png)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME palvorn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Velmora)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Palvorn desktop app")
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
include(CPack)
