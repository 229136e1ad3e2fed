# Build step: checks the npm package's RNNoise WebAssembly file against the digest this
# project recorded, then turns it into C with wasm2c. A changed or missing file stops the
# build instead of slipping in.
#   cmake -DWASM=... -DSHA256=... -DWASM2C=... -DOUT_C=... -P convert.cmake
if(NOT EXISTS "${WASM}")
  message(FATAL_ERROR "RNNoise WebAssembly file not found: ${WASM} (run scripts/setup)")
endif()
file(SHA256 "${WASM}" got)
if(NOT got STREQUAL SHA256)
  message(FATAL_ERROR "RNNoise WebAssembly file ${WASM} has SHA-256 ${got}, expected ${SHA256}")
endif()
execute_process(COMMAND "${WASM2C}" --module-name=rnnoise -o "${OUT_C}" "${WASM}"
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT_C}")
  message(FATAL_ERROR "wasm2c could not convert ${WASM}: ${rc} ${err}")
endif()
