# The installer script on its own, before the program links: makensis makes it from stand-in files
# with and without wintun.dll, and check_installer.cmake checks each layout.
#   cmake -DMAKENSIS=... -DSEVENZIP=... -DWINE_RUN=... -DSTAND_IN=<an .exe> -DLOADER=...
#         -DWORK=<folder> -P check_installer_script.cmake
cmake_minimum_required(VERSION 3.25)
set(dir ${CMAKE_CURRENT_LIST_DIR})
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
foreach(variant plain wintun)
  set(installer ${WORK}/Quillnet-${variant}-installer.exe)
  set(defines -DEXE=${STAND_IN} -DLOADER=${LOADER} -DREADME=${dir}/README.txt
              -DOUTFILE=${installer})
  set(files Quillnet.exe README.txt WebView2Loader.dll)
  if(variant STREQUAL "wintun")
    list(APPEND defines -DWINTUN=${STAND_IN})
    list(APPEND files wintun.dll)
  endif()
  execute_process(COMMAND ${MAKENSIS} -V2 -WX -NOCD ${defines} ${dir}/quillnet.nsi
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "makensis failed for the ${variant} installer")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DINSTALLER=${installer} -DSEVENZIP=${SEVENZIP}
                          -DWINE_RUN=${WINE_RUN} "-DEXPECTED=${files}"
                          -P ${dir}/check_installer.cmake
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the ${variant} installer's layout is wrong")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
