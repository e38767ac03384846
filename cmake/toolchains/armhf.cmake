# Cross build for armhf cameras with Debian's cross compiler and the armhf
# multiarch -dev packages (scripts/install-deps.sh --arch armhf installs both).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# g++ notes on every std::vector<struct> that the ARM calling convention for
# such arguments changed in GCC 7.1; it only concerns mixing objects built by
# compilers older than that, which a camera build never does.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# Multiarch: the target's libraries sit beside the build machine's in
# /usr/lib/<triplet>, found through CMAKE_LIBRARY_ARCHITECTURE and Debian's
# per-triplet pkg-config.
set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config)

# Test programs run under user-mode emulation: the multiarch C library puts
# the dynamic loader where the kernel would look for it on the camera.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm-static)

include(${CMAKE_CURRENT_LIST_DIR}/camera.cmake)
