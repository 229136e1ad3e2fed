# Build step: checks the npm package's RNNoise WebAssembly file against the digest this
# project recorded, turns it into C with wasm2c, then gives the C its memory accesses
# through a base pointer and hands the hottest functions to native code
# (src/engine/dsp/suppress/rnnoise_access.inc and rnnoise_natives.inc). A changed or
# missing file stops the build instead of slipping in, and so does converted code of
# another shape than the one these edits were made for.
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
file(READ "${OUT_C}" code)
# Until the edits are through, no converted file stands.
file(REMOVE "${OUT_C}")

# Replaces `from` (which must occur exactly once) by `to`.
function(replace_once from to)
  string(FIND "${code}" "${from}" first)
  string(FIND "${code}" "${from}" last REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL last)
    message(FATAL_ERROR "wasm2c's output for ${WASM} is not the shape the build edits (wabt 1.0.32's): "
                        "no single \"${from}\"")
  endif()
  string(REPLACE "${from}" "${to}" out "${code}")
  set(code "${out}" PARENT_SCOPE)
endfunction()

replace_once("#include \"rnnoise.h\"\n"
             "#include \"rnnoise.h\"\n#include \"engine/dsp/suppress/rnnoise_access.inc\"\n")
# Each function reads the memory's base once; every load and store goes through it.
set(head "\nstatic [a-z0-9]+ w2c_[A-Za-z0-9_]+\\(Z_rnnoise_instance_t\\* instance[^)\n]*\\) {\n")
string(REGEX REPLACE "(${head})" "\\1  u8* const w2c_base = instance->w2c_memory.data;\n" code "${code}")
string(REGEX REPLACE "([a-z0-9_]+_(load|store)[0-9a-z_]*)\\(&instance->w2c_memory, " "\\1_at(w2c_base, "
       code "${code}")
# The native stand-ins take the functions' names; the module's own builds stay as fallbacks.
foreach(sig
    "void w2c_f31(Z_rnnoise_instance_t* instance, u32 w2c_p0, u32 w2c_p1, u32 w2c_p2) {"
    "void w2c_f35(Z_rnnoise_instance_t* instance, u32 w2c_p0, u32 w2c_p1, u32 w2c_p2, u32 w2c_p3) {"
    "void w2c_f36(Z_rnnoise_instance_t* instance, u32 w2c_p0, u32 w2c_p1, u32 w2c_p2, u32 w2c_p3, u32 w2c_p4) {"
    "void w2c_f37(Z_rnnoise_instance_t* instance, u32 w2c_p0, u32 w2c_p1, u32 w2c_p2, u32 w2c_p3, u32 w2c_p4) {"
    "f32 w2c_f38(Z_rnnoise_instance_t* instance, u32 w2c_p0, u32 w2c_p1, u32 w2c_p2, u32 w2c_p3, u32 w2c_p4, u32 w2c_p5, f32 w2c_p6) {"
    "void w2c_f40(Z_rnnoise_instance_t* instance, u32 w2c_p0, u32 w2c_p1, u32 w2c_p2) {"
    "void w2c_f41(Z_rnnoise_instance_t* instance, u32 w2c_p0, u32 w2c_p1, u32 w2c_p2) {"
    "void w2c_f46(Z_rnnoise_instance_t* instance, u32 w2c_p0, u32 w2c_p1, u32 w2c_p2, u32 w2c_p3, u32 w2c_p4, u32 w2c_p5) {"
    "f32 w2c_rnnoise_process_frame(Z_rnnoise_instance_t* instance, u32 w2c_p0, u32 w2c_p1, u32 w2c_p2) {")
  string(REPLACE "(" "_module(" renamed "${sig}")
  replace_once("\nstatic ${sig}" "\nstatic ${renamed}")
endforeach()
string(APPEND code "\n#include \"engine/dsp/suppress/rnnoise_natives.inc\"\n")
file(WRITE "${OUT_C}" "${code}")
