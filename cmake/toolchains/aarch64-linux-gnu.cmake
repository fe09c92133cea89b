# Cross build for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu and the arm64 multiarch
# -dev packages (dpkg --add-architecture arm64). Programs built here run under qemu-aarch64, so
# ctest and test discovery work on the build machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Multiarch keeps arm64 libraries apart from the build machine's in /usr/lib/aarch64-linux-gnu,
# so packages are found under the ordinary prefixes; programs come from the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# The loader, C library and libstdc++ come from the cross toolchain's tree, the other libraries
# (fmt, zstd, ...) from /usr/lib/aarch64-linux-gnu; the path is set for the emulated program
# only. The cross tree must come first: its loader with the multiarch libc6:arm64 (a different
# build) hangs in the first pthread_create.
find_program(LIBDROM_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${LIBDROM_QEMU_AARCH64} -L /usr/aarch64-linux-gnu
    -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib:/usr/lib/aarch64-linux-gnu)

# pkg-config must describe the arm64 libraries, not the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")

# GCC notes every std::pair passed by value that GCC 9 passed differently; nothing here links
# against code that old.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
