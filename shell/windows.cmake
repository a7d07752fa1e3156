# The shell's Windows halves: the DPAPI token vault and the Win32 window hosting WebView2.
include(${CMAKE_SOURCE_DIR}/cmake/webview2.cmake)

qn_add_library(qn_shell_win32 SOURCES win32_windows.cpp DEPS qn_common shell32 ole32 uuid)
qn_add_library(qn_shell_secrets SOURCES secrets_windows.cpp
               DEPS qn_shell_core qn_shell_win32 crypt32)

qn_add_library(qn_shell_window SOURCES window_windows.cpp
               DEPS qn_shell_core qn_shell_secrets qn_shell_win32 shlwapi user32 gdi32)
target_include_directories(qn_shell_window SYSTEM PRIVATE ${QN_WEBVIEW2_SDK}/include
                           ${CMAKE_CURRENT_SOURCE_DIR}/webview2_compat)
# What the app links: the window, and the browser transport in development builds.
add_library(qn_shell INTERFACE)
target_link_libraries(qn_shell INTERFACE qn_shell_window)
if(QN_DEV_BUILD)
  qn_add_library(qn_shell_browser_run SOURCES browser_run_windows.cpp
                 DEPS qn_shell_browser qn_shell_secrets)
  target_link_libraries(qn_shell INTERFACE qn_shell_browser_run)
  target_compile_definitions(qn_shell INTERFACE QN_DEV_BUILD=1)
endif()

# The loader goes beside every program that opens the window, as the installer puts it.
function(qn_loader_beside target)
  add_custom_command(TARGET ${target} POST_BUILD
                     COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QN_WEBVIEW2_LOADER}
                             $<TARGET_FILE_DIR:${target}>/WebView2Loader.dll VERBATIM)
endfunction()

qn_add_test(shell_secrets_windows_test SOURCES secrets_windows_test.cpp DEPS qn_shell_secrets)
# Wine opens windows only on an X display: the window's test runs under xvfb-run where it is
# installed (scripts/setup installs it), and says that it skipped otherwise. It has a Wine prefix
# of its own, outside the build folder (whose every .exe the system-DLL check reads): the processes
# of one prefix share one Wine server and its desktop, and one started without a display (any
# other test) would leave this test without one. Runs of it from several build folders take turns.
if(QN_BUILD_TESTS)
  add_executable(shell_window_windows_test window_windows_test.cpp webview_windows_test.cpp)
  target_link_libraries(shell_window_windows_test PRIVATE qn_shell_window GTest::gmock
                                                          GTest::gtest_main)
  target_include_directories(shell_window_windows_test SYSTEM PRIVATE
                             ${QN_WEBVIEW2_SDK}/include ${CMAKE_CURRENT_SOURCE_DIR}/webview2_compat)
  qn_loader_beside(shell_window_windows_test)
  find_program(QN_XVFB_RUN xvfb-run)
  set(display_prefix /var/cache/quillnet/wine-display)
  set(display flock ${display_prefix}.run-lock)
  if(QN_XVFB_RUN)
    list(APPEND display ${QN_XVFB_RUN} -a)
  endif()
  add_test(NAME shell_window_windows_test
           COMMAND ${display} ${CMAKE_SOURCE_DIR}/scripts/wine-run
                   $<TARGET_FILE:shell_window_windows_test>)
  set_tests_properties(shell_window_windows_test PROPERTIES LABELS unit TIMEOUT 300 ENVIRONMENT
                       QN_WINEPREFIX=${display_prefix})
endif()
