# Read by CPack before it makes the Debian package: the package's dependencies are the
# Debian packages whose libraries BNK_DEB_ELF_FILES load, as dpkg-shlibdeps finds them.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
find_program(BNK_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT BNK_DPKG_SHLIBDEPS)
  message(FATAL_ERROR "dpkg-shlibdeps (from dpkg-dev, which scripts/setup installs) is needed for the package")
endif()
set(bnk_files "")
foreach(f IN LISTS BNK_DEB_ELF_FILES)
  if(EXISTS ${f})
    list(APPEND bnk_files ${f})
  endif()
endforeach()
# dpkg-shlibdeps reads the source package's control file from the folder it runs in.
set(bnk_work ${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/shlibdeps)
file(MAKE_DIRECTORY ${bnk_work}/debian)
file(WRITE ${bnk_work}/debian/control "Source: brannock\n\nPackage: brannock\nArchitecture: any\n")
execute_process(COMMAND ${BNK_DPKG_SHLIBDEPS} -O ${bnk_files}
  WORKING_DIRECTORY ${bnk_work}
  OUTPUT_VARIABLE bnk_out ERROR_VARIABLE bnk_err RESULT_VARIABLE bnk_rc)
if(NOT bnk_rc EQUAL 0 OR NOT bnk_out MATCHES "shlibs:Depends=([^\n]+)")
  message(FATAL_ERROR "dpkg-shlibdeps found no dependencies (${bnk_rc}): ${bnk_err}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
