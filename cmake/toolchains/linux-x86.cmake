# 32-bit (i386) Linux build on a 64-bit host, with GCC's multilib support
# (package g++-multilib). The flag goes in through the initial flags so that
# every configure-time check is compiled and linked 32-bit too. A compiler
# named with -DCMAKE_CXX_COMPILER is used instead of g++.
if(NOT CMAKE_CXX_COMPILER)
    set(CMAKE_CXX_COMPILER g++)
endif()
set(CMAKE_CXX_FLAGS_INIT -m32)
