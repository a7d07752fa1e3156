# The installer's layout, checked two ways: the files its archive holds (listed with 7z), and what
# a silent install under Wine puts down and a silent uninstall takes away again.
#   cmake -DINSTALLER=... -DSEVENZIP=... -DWINE_RUN=... -DEXPECTED="a;b" -P check_installer.cmake
cmake_minimum_required(VERSION 3.25)

function(check_same what expected actual)
  list(SORT expected)
  list(SORT actual)
  if(NOT expected STREQUAL actual)
    message(FATAL_ERROR "${what}: expected [${expected}], found [${actual}]")
  endif()
  message(STATUS "${what}: ${actual}")
endfunction()

set(expected ${EXPECTED} Uninstall.exe)

execute_process(COMMAND ${SEVENZIP} l -slt ${INSTALLER} OUTPUT_VARIABLE listing
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "7z cannot list ${INSTALLER}")
endif()
string(REGEX MATCHALL "\nPath = [^\n]*" paths "${listing}")
set(archived "")
get_filename_component(self ${INSTALLER} NAME)
# Plug-ins (nsExec, for the firewall rule) unpack to a temporary folder at run time, never into
# the installation.
foreach(line ${paths})
  string(REGEX REPLACE "^\nPath = " "" path "${line}")
  if(NOT path STREQUAL self AND NOT path STREQUAL INSTALLER AND NOT path MATCHES "^\\$PLUGINSDIR/")
    list(APPEND archived ${path})
  endif()
endforeach()
check_same("archive" "${expected}" "${archived}")

if(NOT WINE_RUN)
  return()
endif()
if(DEFINED ENV{QN_WINEPREFIX})
  set(prefix $ENV{QN_WINEPREFIX})
else()
  set(prefix /var/cache/quillnet/wine)
endif()
string(RANDOM LENGTH 8 ALPHABET 0123456789abcdef tag)
set(folder qn-install-${tag})
set(target ${prefix}/drive_c/${folder})
execute_process(COMMAND ${WINE_RUN} ${INSTALLER} /S "/D=C:\\${folder}" RESULT_VARIABLE status)
file(GLOB installed RELATIVE ${target} ${target}/*)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the silent install failed (${status})")
endif()
check_same("installed" "${expected}" "${installed}")
set(shortcut "${prefix}/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Quillnet.lnk")
if(NOT EXISTS "${shortcut}")
  message(FATAL_ERROR "no Start menu shortcut")
endif()

# In place (_?=), so that it runs before this script goes on; it cannot then remove itself.
execute_process(COMMAND ${WINE_RUN} ${target}/Uninstall.exe /S "_?=C:\\${folder}"
                RESULT_VARIABLE status)
file(GLOB left RELATIVE ${target} ${target}/*)
file(REMOVE_RECURSE ${target})
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the silent uninstall failed (${status})")
endif()
check_same("left after uninstall" "Uninstall.exe" "${left}")
if(EXISTS "${shortcut}")
  message(FATAL_ERROR "the uninstall left the Start menu shortcut")
endif()
