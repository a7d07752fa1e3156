# The "quic" transport against v2ray's "quic" stream setting, where the engine carries it.
if(NOT WIN32)
  qn_add_test(quic_integration_test
    SOURCES quic_test.cpp proxy_peers.cpp ${CMAKE_SOURCE_DIR}/engine/test_support.cpp
    DEPS qn_engine qn_child_process LABELS integration)
  if(TARGET quic_integration_test)
    target_precompile_headers(quic_integration_test PRIVATE ${CMAKE_SOURCE_DIR}/engine/asio.h)
  endif()
endif()
