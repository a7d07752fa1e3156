# qn_add_library(name SOURCES ... DEPS ...): a module library; sources include paths from the
# repository root ("common/error.h") and the generated headers.
function(qn_add_library name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${L_DEPS})
endfunction()

# qn_add_test(name SOURCES ... DEPS ... [LABELS ...]): a GoogleTest binary beside the code,
# each test registered with CTest.
function(qn_add_test name)
  if(NOT QN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE QN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set(labels unit ${T_LABELS})
  # Plain indices in names: a struct parameter would otherwise print its bytes (pointers
  # included), so the same case got a new name on every run.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES TIMEOUT 300 LABELS "${labels}")
endfunction()

# qn_add_system_test(name BINARY target TIMEOUT seconds): tests/system/<name>.py run as root in
# network namespaces it creates, against one of our binaries; without root it exits 77 (skipped).
# Such tests take turns (they share the host's TUN and routing machinery).
function(qn_add_system_test name)
  if(NOT QN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(S "" "BINARY;TIMEOUT" "" ${ARGN})
  add_test(NAME ${name}
           COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/system/${name}.py
                   $<TARGET_FILE:${S_BINARY}>)
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT ${S_TIMEOUT}
                       LABELS "system;engine" RESOURCE_LOCK netns)
endfunction()
