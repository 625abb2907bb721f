# The HTTP and WebSocket server over Boost.Beast (header-only; only
# http_server.cpp includes it).
find_package(Boost 1.81 REQUIRED)
vl_component(vl_server
  DEPS vl_base vl_protocol vl_server_setup vl_settings
  PRIVATE_DEPS Boost::headers vl_codec vl_paths
  TEST_DEPS Boost::headers vl_codec
  EXCLUDE setup/)
# g++ 12 reports false maybe-uninitialized warnings on moves of the event variants.
if(TARGET vl_server_test)
  target_compile_options(vl_server_test PRIVATE -Wno-maybe-uninitialized)
endif()
