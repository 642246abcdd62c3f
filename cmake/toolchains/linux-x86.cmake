# 32-bit (i386) Linux build on a 64-bit host, with GCC's multilib support
# (package g++-multilib). The flag goes in through the initial flags so that
# every configure-time check is compiled and linked 32-bit too.
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_CXX_FLAGS_INIT -m32)
