# Writes a C++ source whose function returns the bytes of IN exactly: -DIN=... -DOUT=...
# -DNAME=<function in bnk::anticheat>.
file(READ "${IN}" text)
string(FIND "${text}" ")BNKTEXT\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw string's end marker")
endif()
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.\n#include <string_view>\n\nnamespace bnk::anticheat {\nstd::string_view ${NAME}() {\n    static constexpr std::string_view text = R\"BNKTEXT(${text})BNKTEXT\";\n    return text;\n}\n}  // namespace bnk::anticheat\n")
file(RENAME "${OUT}.tmp" "${OUT}")
