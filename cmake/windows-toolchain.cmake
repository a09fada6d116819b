# Cross-building for 64-bit Windows with Debian's mingw-w64 GCC (the POSIX thread model, whose
# libstdc++ has std::thread and std::mutex) and the libraries scripts/windows-libs builds.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OSTREL_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OSTREL_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OSTREL_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${OSTREL_MINGW}-windres)

# The libraries built for the target; nothing of the build machine's own is looked at.
get_filename_component(OSTREL_WINDOWS_LIBS "${CMAKE_CURRENT_LIST_DIR}/../build/windows-libs/root" ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH /usr/${OSTREL_MINGW} "${OSTREL_WINDOWS_LIBS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_ROOT_DIR "${OSTREL_WINDOWS_LIBS}")
set(OPENSSL_USE_STATIC_LIBS TRUE)

# Windows 10 and later; no min and max macros from <windows.h> over std::min and std::max, and
# no <winsock.h> from it either (Asio includes <winsock2.h>, which may not follow it).
# Translation units with Beast exceed the 32,768 sections of a plain COFF object.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DNOMINMAX -DWIN32_LEAN_AND_MEAN")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DNOMINMAX -DWIN32_LEAN_AND_MEAN -Wa,-mbig-obj")
# One self-contained executable: no libstdc++, libgcc or winpthread DLLs beside it. GCC 12 emits
# std::type_info::operator== inline in C++23 and also has it in libstdc++.a, so the static link
# sees it twice.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")

# Tests and tools run under Wine on the build machine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
