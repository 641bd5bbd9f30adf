# Windows x64 with mingw-w64 (posix threads), on a Debian host. The static dependencies come from
# ZYR_WIN_PREFIX, as scripts/windows/setup.sh builds them; programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_DLLTOOL x86_64-w64-mingw32-dlltool)

# try_compile re-reads this file without the cache: the environment carries the prefix there.
if(NOT ZYR_WIN_PREFIX)
  if(DEFINED ENV{ZYR_WIN_PREFIX})
    set(ZYR_WIN_PREFIX "$ENV{ZYR_WIN_PREFIX}")
  else()
    set(ZYR_WIN_PREFIX "$ENV{HOME}/.cache/zyr-win/prefix")
  endif()
endif()
set(ZYR_WIN_PREFIX "${ZYR_WIN_PREFIX}" CACHE PATH "Static Windows dependencies (scripts/windows/setup.sh)")
set(ENV{ZYR_WIN_PREFIX} "${ZYR_WIN_PREFIX}")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${ZYR_WIN_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the Windows .pc files only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${ZYR_WIN_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Debian's mingw zlib ships an import library beside the static one.
set(ZLIB_USE_STATIC_LIBS ON)

# Without -static the programs need the mingw runtime DLLs (libwinpthread-1.dll, libstdc++-6.dll).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# CTest and gtest_discover_tests run the .exe files through Wine (scripts/windows/wine-run.sh),
# in the prefix setup.sh made beside the dependencies (set to Windows 10) unless WINEPREFIX names
# another.
find_program(ZYR_WINE NAMES wine)
if(DEFINED ENV{WINEPREFIX})
  set(ZYR_WINEPREFIX_DEFAULT "$ENV{WINEPREFIX}")
else()
  get_filename_component(ZYR_WINEPREFIX_DEFAULT "${ZYR_WIN_PREFIX}/../wine" ABSOLUTE)
endif()
set(ZYR_WINEPREFIX "${ZYR_WINEPREFIX_DEFAULT}" CACHE PATH "Wine prefix the Windows programs run in")
if(ZYR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR env "WINEPREFIX=${ZYR_WINEPREFIX}" WINEDEBUG=-all
                                    "WINEDLLOVERRIDES=mscoree,mshtml=" sh
                                    "${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine-run.sh"
                                    "${ZYR_WINE}")
endif()
