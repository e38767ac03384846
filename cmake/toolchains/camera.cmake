# Shared by the camera toolchains. Camera builds ship stripped and optimised
# like the platform's own code: -O2, no debug information (it would only
# slow the cross build; the package strips it anyway).
set(CMAKE_BUILD_TYPE Release CACHE STRING "")
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
