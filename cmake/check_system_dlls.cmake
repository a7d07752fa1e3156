# cmake -DOBJDUMP=<objdump> -DDIR=<build folder> -P check_system_dlls.cmake
# Fails when an executable of the Windows build imports a DLL that Windows does not ship (the
# compiler's runtime or threading DLLs, or a third-party library linked as a DLL).
cmake_minimum_required(VERSION 3.25)
set(system_dlls
  advapi32 bcrypt comctl32 crypt32 dnsapi gdi32 iphlpapi kernel32 msvcrt mswsock ncrypt normaliz ntdll
  ole32 oleaut32 rpcrt4 secur32 shell32 shlwapi user32 userenv version wininet winhttp wldap32
  winmm ws2_32 fwpuclnt)
file(GLOB_RECURSE executables ${DIR}/*.exe)
list(FILTER executables EXCLUDE REGEX "/CMakeFiles/")
if(NOT executables)
  message(FATAL_ERROR "no .exe under ${DIR}: build first")
endif()
set(bad "")
foreach(exe ${executables})
  execute_process(COMMAND ${OBJDUMP} -p ${exe} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${exe} failed")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\n]+" names "${dump}")
  foreach(line ${names})
    string(REGEX REPLACE "DLL Name: ([^\n]+)\\.[dD][lL][lL]" "\\1" dll "${line}")
    string(TOLOWER "${dll}" dll)
    if(NOT dll IN_LIST system_dlls AND NOT dll MATCHES "^api-ms-win-")
      list(APPEND bad "${exe}: ${dll}.dll")
    endif()
  endforeach()
endforeach()
list(LENGTH executables count)
if(bad)
  string(REPLACE ";" "\n  " bad "${bad}")
  message(FATAL_ERROR "executables import DLLs that Windows does not ship:\n  ${bad}")
endif()
message(STATUS "${count} executables import only system DLLs")
