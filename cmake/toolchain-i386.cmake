# Builds for the 32-bit little-endian target (i386) on an x86_64 host, with
# Debian's cross compilers (g++-i686-linux-gnu), which live beside the ARM
# ones; the multilib compilers (gcc-multilib) conflict with those.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
