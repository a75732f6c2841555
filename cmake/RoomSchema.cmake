# palvorn_room_schema(<target>): a static library of the room library's message classes.
# The schema is read at build time from the generated JavaScript modules of the installed
# npm package (same version as the library itself) and written as a .proto for protoc.
function(palvorn_room_schema target)
  set(pkg ${PROJECT_SOURCE_DIR}/node_modules/@livekit/rtc-ffi-bindings)
  if(NOT EXISTS ${pkg}/package.json)
    message(FATAL_ERROR "The room library's npm packages are missing; run scripts/install-deps.sh")
  endif()
  find_program(NODE_EXECUTABLE NAMES node nodejs REQUIRED)
  find_package(Protobuf REQUIRED)

  set(out ${CMAKE_CURRENT_BINARY_DIR}/room-schema)
  set(script ${PROJECT_SOURCE_DIR}/tools/room-schema/write-proto.js)
  file(GLOB modules CONFIGURE_DEPENDS ${pkg}/proto/*_pb.js)
  add_custom_command(
    OUTPUT ${out}/livekit_ffi.proto
    COMMAND ${NODE_EXECUTABLE} ${script} ${pkg}/proto ${out}/livekit_ffi.proto
    DEPENDS ${script} ${modules} ${pkg}/package.json
    COMMENT "Writing the room library's schema")
  add_custom_command(
    OUTPUT ${out}/livekit_ffi.pb.cc ${out}/livekit_ffi.pb.h
    COMMAND protobuf::protoc --cpp_out=${out} -I${out} ${out}/livekit_ffi.proto
    DEPENDS ${out}/livekit_ffi.proto protobuf::protoc
    COMMENT "Generating the room library's message classes")
  add_library(${target} STATIC ${out}/livekit_ffi.pb.cc)
  target_include_directories(${target} SYSTEM PUBLIC ${out})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf)
  target_compile_options(${target} PRIVATE -w)
endfunction()
