# palvorn_add_test(NAME name SOURCES a.cpp ... LIBS lib ... [LABELS unit|desktop ...]
#                  [TIMEOUT s] [RESOURCE_LOCK name ...] [OWN_SITE])
# One GoogleTest executable; its cases are registered with CTest one by one. Tests that need
# much CPU for real media (WebRTC encode/decode, sound) take the lock "media", so that no two of
# them run side by side on a small machine.
include(GoogleTest)
function(palvorn_add_test)
  cmake_parse_arguments(T "OWN_SITE" "NAME;TIMEOUT;EMULATOR" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(extra)
  if(T_RESOURCE_LOCK)
    set(extra RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The build's site, for whatever the test links that reads it; OWN_SITE tests bring their own
  # (palvorn_site_variant).
  if(NOT T_OWN_SITE)
    target_link_libraries(${T_NAME} PRIVATE palvorn_site_default)
  endif()
  # Shared fakes and helpers: #include "support/...".
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # A command that the tests (and their discovery) run under. Discovery reads it when it is set
  # up, so it must be set before.
  if(T_EMULATOR)
    set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR "${T_EMULATOR}")
  endif()
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ${extra}
    DISCOVERY_TIMEOUT 60)
endfunction()

# palvorn_client_suite(NAME test CLIENT target SITE url SCRIPT file.js [TIMEOUT s])
# The real client built for a local site (palvorn_client_variant), driven by a Node script in a
# private desktop (tests/support/desktop-session.sh), which gets the client's path as its argument.
function(palvorn_client_suite)
  cmake_parse_arguments(S "" "NAME;CLIENT;SITE;SCRIPT;TIMEOUT" "" ${ARGN})
  if(NOT S_TIMEOUT)
    set(S_TIMEOUT 300)
  endif()
  find_program(NODE_EXECUTABLE node REQUIRED)
  palvorn_client_variant(${S_CLIENT} "${S_SITE}")
  add_test(NAME ${S_NAME}
    COMMAND ${PROJECT_SOURCE_DIR}/tests/support/desktop-session.sh
            ${NODE_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/${S_SCRIPT} $<TARGET_FILE:${S_CLIENT}>)
  set_tests_properties(${S_NAME} PROPERTIES LABELS desktop TIMEOUT ${S_TIMEOUT})
endfunction()
