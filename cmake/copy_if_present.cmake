# Copies SRC to DST when SRC exists and differs; with no SRC nothing happens (the setup
# may fetch it later, and the next build copies it then).
if(EXISTS "${SRC}")
  file(COPY_FILE "${SRC}" "${DST}" ONLY_IF_DIFFERENT)
endif()
