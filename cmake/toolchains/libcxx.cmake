# Clang with LLVM's standard library, libc++ (packages clang, libc++-dev and
# libc++abi-dev), instead of GCC's libstdc++. The flag goes in through the
# initial flags so that every configure-time check uses libc++ too.
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_FLAGS_INIT -stdlib=libc++)
