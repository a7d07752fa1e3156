# "utls": our own TLS client with a browser's hello, against v2ray's TLS inbound.
if(NOT WIN32)
  qn_add_test(utls_integration_test
    SOURCES utls_test.cpp proxy_peers.cpp ${CMAKE_SOURCE_DIR}/engine/test_support.cpp
    DEPS qn_engine qn_child_process LABELS integration)
  if(TARGET utls_integration_test)
    target_precompile_headers(utls_integration_test PRIVATE ${CMAKE_SOURCE_DIR}/engine/asio.h)
  endif()
endif()
