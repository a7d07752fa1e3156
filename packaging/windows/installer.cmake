# qn_windows_installer(target): the installer of the Windows program `target`, made by Debian's
# makensis as part of the build, and the test of its layout. wintun.dll goes in only when the
# builder names one; the build never downloads it.
set(QN_WINTUN_DLL "" CACHE FILEPATH "wintun.dll (x64) to bundle in the Windows installer")

function(qn_windows_installer target)
  find_program(QN_MAKENSIS makensis REQUIRED)
  set(dir ${CMAKE_SOURCE_DIR}/packaging/windows)
  set(compressor "")
  # A development build's program carries the development transport and the web view's
  # developer tools: its installer is named apart, so that it is never taken for the product's.
  if(QN_DEV_BUILD)
    set(installer ${CMAKE_BINARY_DIR}/Quillnet-x64-installer-development.exe)
    # Its program, with debug information, is ten times the product's size; LZMA took minutes.
    set(compressor -DCOMPRESSOR=zlib)
  else()
    set(installer ${CMAKE_BINARY_DIR}/Quillnet-x64-installer.exe)
  endif()
  set(files Quillnet.exe README.txt WebView2Loader.dll)
  set(defines -DEXE=$<TARGET_FILE:${target}> -DLOADER=${QN_WEBVIEW2_LOADER}
              -DREADME=${dir}/README.txt -DOUTFILE=${installer} ${compressor})
  set(depends ${target} ${dir}/quillnet.nsi ${dir}/README.txt ${QN_WEBVIEW2_LOADER})
  if(QN_WINTUN_DLL)
    if(NOT EXISTS ${QN_WINTUN_DLL})
      message(FATAL_ERROR "QN_WINTUN_DLL: no such file: ${QN_WINTUN_DLL}")
    endif()
    list(APPEND defines -DWINTUN=${QN_WINTUN_DLL})
    list(APPEND depends ${QN_WINTUN_DLL})
    list(APPEND files wintun.dll)
  endif()
  add_custom_command(OUTPUT ${installer}
                     COMMAND ${QN_MAKENSIS} -V2 -WX -NOCD ${defines} ${dir}/quillnet.nsi
                     DEPENDS ${depends}
                     COMMENT "Making the Windows installer" VERBATIM)
  add_custom_target(quillnet_installer ALL DEPENDS ${installer})

  if(QN_BUILD_TESTS)
    find_program(QN_7Z 7z REQUIRED)
    add_test(NAME windows_installer_layout
             COMMAND ${CMAKE_COMMAND} -DINSTALLER=${installer} -DSEVENZIP=${QN_7Z}
                     -DWINE_RUN=${CMAKE_SOURCE_DIR}/scripts/wine-run "-DEXPECTED=${files}"
                     -P ${dir}/check_installer.cmake)
    set_tests_properties(windows_installer_layout PROPERTIES LABELS unit TIMEOUT 300)
  endif()
endfunction()

# qn_installer_script_test(stand_in): the installer script made and checked with `stand_in` (any
# Windows executable) as the program, so that it is tested before the program links.
function(qn_installer_script_test stand_in)
  if(NOT QN_BUILD_TESTS)
    return()
  endif()
  find_program(QN_MAKENSIS makensis REQUIRED)
  find_program(QN_7Z 7z REQUIRED)
  add_test(NAME windows_installer_script
           COMMAND ${CMAKE_COMMAND} -DMAKENSIS=${QN_MAKENSIS} -DSEVENZIP=${QN_7Z}
                   -DWINE_RUN=${CMAKE_SOURCE_DIR}/scripts/wine-run
                   -DSTAND_IN=$<TARGET_FILE:${stand_in}> -DLOADER=${QN_WEBVIEW2_LOADER}
                   -DWORK=${CMAKE_CURRENT_BINARY_DIR}/installer-script-test
                   -P ${CMAKE_SOURCE_DIR}/packaging/windows/check_installer_script.cmake)
  set_tests_properties(windows_installer_script PROPERTIES LABELS unit TIMEOUT 300)
endfunction()
