# "tls_fragment" against v2ray's TLS inbound, captured on loopback with tcpdump (root).
qn_add_test(tls_fragment_integration_test
  SOURCES tls_fragment_test.cpp capture.cpp proxy_peers.cpp ${CMAKE_SOURCE_DIR}/engine/test_support.cpp
  DEPS qn_engine qn_child_process LABELS integration)
if(TARGET tls_fragment_integration_test)
  target_precompile_headers(tls_fragment_integration_test PRIVATE ${CMAKE_SOURCE_DIR}/engine/asio.h)
endif()
