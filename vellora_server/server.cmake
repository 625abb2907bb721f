# The HTTP and WebSocket server over Boost.Beast (header-only; only
# http_server.cpp includes it).
find_package(Boost 1.81 REQUIRED)
vl_component(vl_server
  DEPS vl_base vl_protocol vl_server_setup vl_settings
  PRIVATE_DEPS Boost::headers vl_codec vl_paths vl_core_util
  TEST_DEPS Boost::headers vl_codec vl_test_fakes
  EXCLUDE setup/)
# g++ 12 reports false maybe-uninitialized warnings on moves of the event variants.
if(TARGET vl_server_test)
  target_compile_options(vl_server_test PRIVATE -Wno-maybe-uninitialized)
  if(VL_SANITIZE)
    target_compile_definitions(vl_server_test PRIVATE VL_LIBS_CHECK_VPTR=1)
  endif()
endif()
# Beast's templates make these two files by far the slowest to build with both
# sanitizers: they keep AddressSanitizer but leave out the undefined-behaviour
# checks and the optimiser (about a quarter of the build time), and so cannot
# use the shared precompiled header.
if(VL_SANITIZE)
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/http_server.cpp ${CMAKE_CURRENT_SOURCE_DIR}/server_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/limits_test.cpp PROPERTIES COMPILE_OPTIONS "-O0;-g1;-fno-sanitize=undefined"
    SKIP_PRECOMPILE_HEADERS ON)
endif()
