# Installing as the file-system hierarchy expects, and the Debian package made from it.
# The program finds its files relative to its own path (src/platform/install_layout.hpp):
# P/bin/brannock is the launcher that starts the program P/libexec/brannock/brannock,
# helpers lie beside the program, private libraries in P/lib/brannock and data in P/share.
# The build tree stages the same data in build/share, one folder above build/src where
# the program lies (and the launcher in build/src/bin).
# These folders are the program's own lookup, so they are written out, not taken from
# GNUInstallDirs (whose lib folder is multi-arch on Debian).

set(BNK_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(BNK_STAGE_DIR ${PROJECT_BINARY_DIR}/share)
set(BNK_ORT_LIBRARY
  ${PROJECT_SOURCE_DIR}/third_party/onnxruntime/node_modules/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1)
set(BNK_INSTALLED_DOCS ${PROJECT_SOURCE_DIR}/docs/UDEV.md ${PROJECT_SOURCE_DIR}/docs/VOICE.md
  ${PROJECT_SOURCE_DIR}/docs/REMOTE.md)
# The licences of the outside code the program carries, as "<name>=<file>": each lands in
# doc/brannock/licences/<name>.txt.
set(BNK_THIRD_PARTY_LICENCES
  "whisper.cpp=${BNK_WHISPER_LICENCE}"
  "web-noise-suppressor=${PROJECT_SOURCE_DIR}/third_party/rnnoise/node_modules/@sapphi-red/web-noise-suppressor/LICENSE")
set(BNK_ICON_SIZES 16 22 24 32 48 64 128 256 512)

# `cmake --install` and the package take what is built; building everything first
# (tests and benchmarks included) is left to the build.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# ---- the build tree's copy of the data ----
configure_file(${BNK_PACKAGING_DIR}/brannock.desktop ${BNK_STAGE_DIR}/applications/brannock.desktop COPYONLY)
foreach(doc IN LISTS BNK_INSTALLED_DOCS)
  get_filename_component(name ${doc} NAME)
  configure_file(${doc} ${BNK_STAGE_DIR}/doc/brannock/${name} COPYONLY)
endforeach()
foreach(entry IN LISTS BNK_THIRD_PARTY_LICENCES)
  string(REGEX MATCH "^([^=]+)=(.+)$" _ ${entry})
  configure_file(${CMAKE_MATCH_2} ${BNK_STAGE_DIR}/doc/brannock/licences/${CMAKE_MATCH_1}.txt COPYONLY)
endforeach()

# The icon's PNG sizes, drawn from its SVG.
find_program(BNK_RSVG_CONVERT rsvg-convert)
set(bnk_icon_svg ${BNK_PACKAGING_DIR}/brannock.svg)
set(bnk_icon_pngs "")
if(BNK_RSVG_CONVERT)
  foreach(size IN LISTS BNK_ICON_SIZES)
    set(png ${BNK_STAGE_DIR}/icons/hicolor/${size}x${size}/apps/brannock.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${BNK_STAGE_DIR}/icons/hicolor/${size}x${size}/apps
      COMMAND ${BNK_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${bnk_icon_svg}
      DEPENDS ${bnk_icon_svg}
      VERBATIM)
    list(APPEND bnk_icon_pngs ${png})
  endforeach()
  add_custom_target(bnk_icons ALL DEPENDS ${bnk_icon_pngs})
else()
  message(WARNING "rsvg-convert not found (scripts/setup installs librsvg2-bin): only the scalable icon is installed")
endif()
configure_file(${bnk_icon_svg} ${BNK_STAGE_DIR}/icons/hicolor/scalable/apps/brannock.svg COPYONLY)

# ONNX Runtime where the program looks for it in the build tree: beside it, as an install
# puts it in lib/brannock. Every start from the build tree then finds the setup's copy, not
# only a start through scripts/run. Checked on every build: the setup may fetch it later.
add_custom_target(bnk_onnx_runtime ALL
  COMMAND ${CMAKE_COMMAND} -DSRC=${BNK_ORT_LIBRARY} -DDST=$<TARGET_FILE_DIR:brannock>/libonnxruntime.so.1
    -P ${PROJECT_SOURCE_DIR}/cmake/copy_if_present.cmake
  VERBATIM)
add_dependencies(brannock bnk_onnx_runtime)
# The recogniser beside the program (third_party/whisper/whisper.cmake puts it there).
add_dependencies(brannock bnk_whisper)

# ---- install rules ----
install(TARGETS brannock_launcher RUNTIME DESTINATION bin)
install(TARGETS brannock bnk-pluginhost RUNTIME DESTINATION libexec/brannock)
install(PROGRAMS ${BNK_WHISPER_CLI} DESTINATION libexec/brannock)
# ONNX Runtime's CPU library for the neural voice, from the npm package the setup fetches
# (looked for when installing: the setup may fetch it after the tree was configured).
install(FILES ${BNK_ORT_LIBRARY} DESTINATION lib/brannock OPTIONAL)
install(FILES ${BNK_PACKAGING_DIR}/brannock.desktop DESTINATION share/applications)
install(FILES ${BNK_PACKAGING_DIR}/com.moravel.brannock.metainfo.xml DESTINATION share/metainfo)
install(FILES ${bnk_icon_svg} DESTINATION share/icons/hicolor/scalable/apps)
foreach(png IN LISTS bnk_icon_pngs)
  get_filename_component(dir ${png} DIRECTORY)
  file(RELATIVE_PATH rel ${BNK_STAGE_DIR} ${dir})
  install(FILES ${png} DESTINATION share/${rel})
endforeach()
install(FILES ${BNK_INSTALLED_DOCS} DESTINATION share/doc/brannock)
foreach(entry IN LISTS BNK_THIRD_PARTY_LICENCES)
  string(REGEX MATCH "^([^=]+)=(.+)$" _ ${entry})
  install(FILES ${CMAKE_MATCH_2} DESTINATION share/doc/brannock/licences RENAME ${CMAKE_MATCH_1}.txt)
endforeach()

# ---- the Debian package ----
# Its dependencies are what the program and its helpers (the plug-in host, the recogniser)
# load, found by dpkg-shlibdeps in the built files (the launcher is linked statically and loads nothing); the modules the program carries inside itself (the desktop window,
# the decoder) are looked at as well, which a look at the installed files alone misses.
get_property(bnk_embedded_modules GLOBAL PROPERTY BNK_EMBEDDED_MODULE_FILES)
set(bnk_deb_elves "$<TARGET_FILE:brannock>;$<TARGET_FILE:bnk-pluginhost>;${BNK_WHISPER_CLI};${BNK_ORT_LIBRARY}")
list(APPEND bnk_deb_elves ${bnk_embedded_modules})
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/bnk_cpack_project.cmake
  CONTENT "set(BNK_DEB_ELF_FILES \"${bnk_deb_elves}\")\ninclude(${PROJECT_SOURCE_DIR}/cmake/deb_depends.cmake)\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brannock)
set(CPACK_PACKAGE_VENDOR Moravel)
set(CPACK_PACKAGE_CONTACT "Moravel <${BNK_SUPPORT_EMAIL}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Mic control with an AI producer")
set(CPACK_PACKAGE_DESCRIPTION
  "Runs the microphone through a real-time chain and publishes the result on virtual microphones.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${BNK_SITE_URL})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/bnk_cpack_project.cmake)
include(CPack)
