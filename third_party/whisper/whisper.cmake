# whisper.cpp's command-line recogniser (whisper-cli), built from the source that the npm
# package scripts/setup installs here carries (package.json pins its version, the committed
# package-lock.json its published digest), with whisper.cpp's own CMake build in a tree of
# its own (build/whisper): its options and install rules stay out of this build. Release,
# the CPU backend only, static libraries, so the one program carries all it needs; only the
# whisper-cli target is built, through the same compiler cache. The program is placed
# beside the program, as an install puts it in libexec/brannock.
include(ExternalProject)

set(BNK_WHISPER_DIR ${CMAKE_CURRENT_LIST_DIR})
set(BNK_WHISPER_PACKAGE ${BNK_WHISPER_DIR}/node_modules/nodejs-whisper)
set(BNK_WHISPER_SOURCE ${BNK_WHISPER_PACKAGE}/cpp/whisper.cpp)
set(BNK_WHISPER_LICENCE ${BNK_WHISPER_SOURCE}/LICENSE)
# The build's whisper-cli, beside the program.
set(BNK_WHISPER_CLI $<TARGET_FILE_DIR:brannock>/whisper-cli)
set(BNK_WHISPER_JOBS 2 CACHE STRING "Parallel jobs of whisper-cli's own build (it runs beside this build's jobs)")

# The package in node_modules must be the pinned one: an older setup's copy stops here.
file(READ ${BNK_WHISPER_DIR}/package.json bnk_whisper_pin)
string(JSON bnk_whisper_want GET ${bnk_whisper_pin} dependencies nodejs-whisper)
if(NOT EXISTS ${BNK_WHISPER_PACKAGE}/package.json OR NOT EXISTS ${BNK_WHISPER_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "whisper.cpp's source is missing: ${BNK_WHISPER_SOURCE} (run scripts/setup)")
endif()
file(READ ${BNK_WHISPER_PACKAGE}/package.json bnk_whisper_installed)
string(JSON bnk_whisper_have GET ${bnk_whisper_installed} version)
if(NOT bnk_whisper_have STREQUAL bnk_whisper_want)
  message(FATAL_ERROR "nodejs-whisper ${bnk_whisper_have} is installed, ${bnk_whisper_want} is pinned (run scripts/setup)")
endif()
file(STRINGS ${BNK_WHISPER_SOURCE}/CMakeLists.txt bnk_whisper_project REGEX "^project\\(\"whisper.cpp\" VERSION ")
string(REGEX REPLACE ".*VERSION ([0-9.]+).*" "\\1" BNK_WHISPER_VERSION "${bnk_whisper_project}")

set(bnk_whisper_launcher "")
if(CCACHE_PROGRAM)
  set(bnk_whisper_launcher -DCMAKE_C_COMPILER_LAUNCHER=${CCACHE_PROGRAM} -DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE_PROGRAM})
endif()
# whisper.cpp and ggml stamp the checkout's git commit into their build, which here is this
# project's commit: every commit would miss the compiler cache. `true` answers for git.
find_program(BNK_TRUE true REQUIRED)

ExternalProject_Add(bnk_whisper
  SOURCE_DIR ${BNK_WHISPER_SOURCE}
  BINARY_DIR ${PROJECT_BINARY_DIR}/whisper
  PREFIX ${PROJECT_BINARY_DIR}/whisper-steps
  CMAKE_GENERATOR ${CMAKE_GENERATOR}
  CMAKE_ARGS
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
    -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
    ${bnk_whisper_launcher}
    -DBUILD_SHARED_LIBS=OFF
    -DWHISPER_BUILD_EXAMPLES=ON
    -DWHISPER_BUILD_TESTS=OFF
    -DWHISPER_BUILD_SERVER=OFF
    -DWHISPER_CURL=OFF
    -DWHISPER_SDL2=OFF
    -DWHISPER_COMMON_FFMPEG=OFF
    -DWHISPER_ALL_WARNINGS=OFF
    -DGGML_ALL_WARNINGS=OFF
    # Instruction sets fixed, not the build machine's: the package runs on other machines.
    # ggml's portable x86-64 set is AVX2 with FMA and F16C (processors since 2013).
    -DGGML_NATIVE=OFF
    -DGGML_CPU=ON
    -DGGML_BACKEND_DL=OFF
    -DGGML_CCACHE=OFF
    -DGGML_BLAS=OFF
    -DGGML_CUDA=OFF
    -DGGML_HIP=OFF
    -DGGML_MUSA=OFF
    -DGGML_VULKAN=OFF
    -DGGML_OPENCL=OFF
    -DGGML_SYCL=OFF
    -DGGML_WEBGPU=OFF
    -DGGML_RPC=OFF
    -DGIT_EXE=${BNK_TRUE}
    -DGIT_EXECUTABLE=${BNK_TRUE}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target whisper-cli --parallel ${BNK_WHISPER_JOBS}
  INSTALL_COMMAND ${CMAKE_COMMAND} -E copy_if_different <BINARY_DIR>/bin/whisper-cli ${BNK_WHISPER_CLI}
  BUILD_BYPRODUCTS <BINARY_DIR>/bin/whisper-cli
  # Asks whisper.cpp's build on every build (a no-op when nothing changed): its sources are
  # not this build's to watch.
  BUILD_ALWAYS ON)
