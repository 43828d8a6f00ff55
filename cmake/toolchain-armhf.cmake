# Builds for the 32-bit little-endian ARM target (armhf: ARMv7, hard-float
# ABI) on an x86_64 host, with Debian's cross compilers
# (g++-arm-linux-gnueabihf). Test programs run under qemu-arm from Debian's
# qemu-user, which finds the target's C runtime in the cross compilers'
# tree.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabihf)
