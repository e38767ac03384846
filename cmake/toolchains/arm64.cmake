# Cross build for arm64 cameras with Debian's cross compiler and the arm64
# multiarch -dev packages (scripts/install-deps.sh --arch arm64 installs both).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Multiarch: the target's libraries sit beside the build machine's in
# /usr/lib/<triplet>, found through CMAKE_LIBRARY_ARCHITECTURE and Debian's
# per-triplet pkg-config.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config)

# Test programs run under user-mode emulation: the multiarch C library puts
# the dynamic loader where the kernel would look for it on the camera.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64-static)

include(${CMAKE_CURRENT_LIST_DIR}/camera.cmake)
