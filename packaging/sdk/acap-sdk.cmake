# The camera platform's SDK as a CMake toolchain, for use inside the SDK image
# once its environment-setup script has been sourced (build-eap.sh does). The
# compilers come from CC and CXX, whose target flags and --sysroot CMake keeps
# as the initial compiler flags; libraries, headers and package files only
# from the SDK's sysroot, into which build-eap.sh installs what it builds.
if(NOT DEFINED ENV{SDKTARGETSYSROOT})
  message(FATAL_ERROR "source the SDK's environment-setup script first")
endif()

set(CMAKE_SYSTEM_NAME Linux)
if("$ENV{OECORE_TARGET_ARCH}" STREQUAL "aarch64")
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
else()
  set(CMAKE_SYSTEM_PROCESSOR arm)
endif()

set(CMAKE_SYSROOT $ENV{SDKTARGETSYSROOT})
set(CMAKE_FIND_ROOT_PATH $ENV{SDKTARGETSYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
