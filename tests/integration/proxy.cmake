# The proxy outbounds against real servers (shadowsocks-libev, trojan, v2ray, microsocks).
qn_add_test(proxy_integration_test
  SOURCES proxy_test.cpp proxy_peers.cpp ${CMAKE_SOURCE_DIR}/engine/test_support.cpp
  DEPS qn_engine qn_child_process LABELS integration)
if(TARGET proxy_integration_test)
  target_precompile_headers(proxy_integration_test PRIVATE ${CMAKE_SOURCE_DIR}/engine/asio.h)
endif()
if(TARGET proxy_integration_test AND WIN32)
  # More sections than a PE object holds by default (Asio's templates and the test's cases).
  target_compile_options(proxy_integration_test PRIVATE -Wa,-mbig-obj)
endif()
