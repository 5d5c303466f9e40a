# 32-bit ARM, hard float (Debian's armhf): pointers are 4 bytes and plain char
# is unsigned.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VELDIR_TRIPLE arm-linux-gnueabihf)
set(VELDIR_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
