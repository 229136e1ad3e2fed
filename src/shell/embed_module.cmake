# Writes the source that carries one of our modules inside the program.
# Its digest is part of the text, so a changed module never comes back from a cache.

# A file is rewritten only when its text changes, so nothing rebuilds for nothing.
function(write_if_changed path text)
  set(old "")
  if(EXISTS ${path})
    file(READ ${path} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${path} "${text}")
  endif()
endfunction()

file(SHA256 ${MODULE} digest)
set(text "// Generated: the ${SYMBOL} module (sha256 ${digest}).\n")
string(APPEND text "__asm__(\".section .rodata\\n\"\n")
string(APPEND text "        \".global bnk_${SYMBOL}_module_bytes\\n\"\n")
string(APPEND text "        \".balign 64\\n\"\n")
string(APPEND text "        \"bnk_${SYMBOL}_module_bytes:\\n\"\n")
string(APPEND text "        \".incbin \\\"${MODULE}\\\"\\n\"\n")
string(APPEND text "        \".global bnk_${SYMBOL}_module_end\\n\"\n")
string(APPEND text "        \"bnk_${SYMBOL}_module_end:\\n\"\n")
string(APPEND text "        \".previous\\n\");\n")
write_if_changed(${OUT} "${text}")

# The program's own functions that the module calls: the program is linked with each
# of them, also those nothing else in it calls.
execute_process(COMMAND ${NM} -D --undefined-only ${MODULE} OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not list the ${SYMBOL} module's symbols")
endif()
string(REGEX MATCHALL "_Z[A-Za-z0-9_]*3bnk[A-Za-z0-9_]*" needed "${undefined}")
list(REMOVE_DUPLICATES needed)
list(SORT needed)
# A response file of the compiler driver (every linker takes --undefined; mold reads no
# EXTERN in a script).
set(options "")
foreach(sym IN LISTS needed)
  string(APPEND options "-Wl,--undefined=${sym}\n")
endforeach()
write_if_changed(${NEEDS} "${options}")
