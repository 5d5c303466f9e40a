# Cross builds on a Debian machine with the target's packages installed beside
# the native ones (multiarch): the target's libraries live in
# /usr/lib/<triple>, its headers in /usr/include and /usr/include/<triple>.
# Included by the toolchain files, which set VELDIR_TRIPLE and VELDIR_QEMU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VELDIR_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VELDIR_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VELDIR_TRIPLE})

# The multiarch tree is the target's root. Libraries and headers come from it
# only; packages from it too, and from the host's tree as well, where the
# header-only CLI11 and nlohmann-json keep their CMake packages (they are the
# same for every architecture).
list(APPEND CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config reads the target's .pc files only: with the host's, libcurl's
# include folder would be the x86-64 one.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VELDIR_TRIPLE}/pkgconfig:/usr/share/pkgconfig)

# The tests run under qemu-user with the multiarch root as the target's root
# (-L /), whose glibc is the one the programs were linked against; the cross
# toolchain's own /usr/<triple> holds another glibc build, and mixing the two
# makes every threaded program die with SIGSEGV.
find_program(VELDIR_QEMU_PROGRAM ${VELDIR_QEMU})
if(VELDIR_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELDIR_QEMU_PROGRAM} -L /)
endif()
