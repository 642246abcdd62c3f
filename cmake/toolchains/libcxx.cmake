# Clang with LLVM's standard library, libc++ (packages clang, libc++-dev and
# libc++abi-dev), instead of GCC's libstdc++. The flag goes in through the
# initial flags so that every configure-time check uses libc++ too. A
# compiler named with -DCMAKE_CXX_COMPILER is used instead of clang++.
if(NOT CMAKE_CXX_COMPILER)
    set(CMAKE_CXX_COMPILER clang++)
endif()
set(CMAKE_CXX_FLAGS_INIT -stdlib=libc++)
