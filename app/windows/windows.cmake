# The Windows program's resources (manifest, version) and, once every backend builds, the program
# and its installer.
enable_language(RC)
add_library(qn_app_resources OBJECT ${CMAKE_CURRENT_LIST_DIR}/quillnet.rc)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/quillnet.rc PROPERTIES OBJECT_DEPENDS
                            ${CMAKE_CURRENT_LIST_DIR}/quillnet.manifest)
qn_add_test(app_manifest_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/manifest_test.cpp
            DEPS qn_app_resources)

include(${CMAKE_SOURCE_DIR}/cmake/webview2.cmake)
include(${CMAKE_SOURCE_DIR}/packaging/windows/installer.cmake)
if(TARGET app_manifest_test)
  qn_installer_script_test(app_manifest_test)
endif()

# Quillnet.exe: a window program (no console), with the WebView2 loader beside it.
function(qn_windows_program)
  add_executable(quillnet WIN32 ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/main.cpp)
  set_target_properties(quillnet PROPERTIES OUTPUT_NAME Quillnet)
  target_link_libraries(quillnet PRIVATE qn_app qn_page_assets qn_app_resources)
  qn_loader_beside(quillnet)
  qn_windows_installer(quillnet)
endfunction()
