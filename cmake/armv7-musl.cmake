# The device: armv7-a hard-float, static against musl, no C++ runtime.
# The musl specs file compiles against musl's headers only; the flags that
# keep the C++ runtime out are part of the compiler itself, so that no
# command-line CMAKE_CXX_FLAGS can drop them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7-a)
set(TQ_MUSL_SPECS /usr/lib/arm-linux-musleabihf/musl-gcc.specs)
set(TQ_ARCH -march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc -specs=${TQ_MUSL_SPECS} ${TQ_ARCH})
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++ -specs=${TQ_MUSL_SPECS} ${TQ_ARCH}
    -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-asynchronous-unwind-tables)
# No RELRO segment: musl applies RELRO only in its dynamic linker, so in a
# static executable the segment protects nothing, and its page alignment
# pads the file by up to a page of the board's flash.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,-z,norelro -Wl,-z,common-page-size=64")
# armv7-a has no integer divide and 64-bit arithmetic needs helpers: libgcc.
set(CMAKE_C_STANDARD_LIBRARIES_INIT "-lgcc")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
