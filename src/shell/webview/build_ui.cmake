# Builds the front-end with Vite into DIST_DIR and turns it into OUT (a C++ source).
# Runs only when a front-end source changed (the build lists them as dependencies).
# VITE_CONFIG and EMBED_SCRIPT pick another page's build (the phone remote's); the runs
# take turns, so two of them never install the packages at once.
if(NOT VITE_CONFIG)
  set(VITE_CONFIG vite.config.ts)
endif()
if(NOT EMBED_SCRIPT)
  set(EMBED_SCRIPT ${UI_DIR}/scripts/embed.mjs)
endif()
file(LOCK ${DIST_DIR}/../.front-end.lock GUARD PROCESS TIMEOUT 600)
find_program(BNK_NODE node)
find_program(BNK_NPM npm)
if(NOT BNK_NODE OR NOT BNK_NPM)
  message(FATAL_ERROR "The front-end build needs Node.js and npm; run scripts/setup to install them.")
endif()

# Install the packages when they are missing or older than the lock file.
if(NOT EXISTS ${UI_DIR}/node_modules/.package-lock.json
   OR ${UI_DIR}/package-lock.json IS_NEWER_THAN ${UI_DIR}/node_modules/.package-lock.json)
  message(STATUS "front-end: installing npm packages")
  execute_process(COMMAND ${BNK_NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${UI_DIR}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "front-end: npm ci failed (${rc})")
  endif()
endif()

set(ENV{BNK_DIST_DIR} ${DIST_DIR})
execute_process(COMMAND ${BNK_NODE} ${UI_DIR}/node_modules/vite/bin/vite.js build --config ${VITE_CONFIG} --logLevel warn
                WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "front-end: the Vite build failed (${rc})")
endif()
execute_process(COMMAND ${BNK_NODE} ${EMBED_SCRIPT} ${DIST_DIR} ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "front-end: embedding the built files failed (${rc})")
endif()
