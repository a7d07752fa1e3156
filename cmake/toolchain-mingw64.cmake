# Cross build for Windows x86-64 with Debian's mingw-w64 (posix threads, for std::thread).
# Everything is linked statically, so the executables need no compiler or threading DLLs.
# The third-party libraries come from the prefix that scripts/windows-deps builds.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QN_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QN_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${QN_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QN_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${QN_MINGW_TRIPLET}-objdump CACHE FILEPATH "")

# scripts/windows-deps builds into $QN_WIN_DEPS_ROOT when it is set, so the build looks there too.
if(DEFINED ENV{QN_WIN_DEPS_ROOT})
  set(qn_win_deps_root "$ENV{QN_WIN_DEPS_ROOT}")
else()
  set(qn_win_deps_root /var/cache/quillnet/win-deps)
endif()
set(QN_WIN_DEPS "${qn_win_deps_root}/current"
    CACHE PATH "Prefix of the Windows third-party libraries (scripts/windows-deps)")
set(CMAKE_FIND_ROOT_PATH /usr/${QN_MINGW_TRIPLET} ${QN_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_PREFIX_PATH ${QN_WIN_DEPS})
# pkg-config (libsodium) reads only the prefix's own .pc files.
set(ENV{PKG_CONFIG_LIBDIR} ${QN_WIN_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# FindOpenSSL adds the system libraries that a static OpenSSL needs on Windows.
set(OPENSSL_USE_STATIC_LIBS TRUE)
# lld links the large test executables in about a second where GNU ld takes minutes
# (scripts/setup makes the name that -fuse-ld=lld looks for).
if(NOT EXISTS /usr/bin/${QN_MINGW_TRIPLET}-ld.lld)
  message(FATAL_ERROR "/usr/bin/${QN_MINGW_TRIPLET}-ld.lld is missing: run scripts/setup")
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -fuse-ld=lld")
# Tests (and their discovery) run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
