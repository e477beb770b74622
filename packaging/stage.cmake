# Run by cpack on the staged files of every package before it packs them: what Debian
# asks of each package's files that a plain install does not do.
# The units name torvane by the prefix the build was configured with.
if(NOT CPACK_TORVANE_INSTALL_PREFIX STREQUAL CPACK_PACKAGING_INSTALL_PREFIX)
  message(FATAL_ERROR "the build's prefix is ${CPACK_TORVANE_INSTALL_PREFIX}, the packages' "
          "${CPACK_PACKAGING_INSTALL_PREFIX}: build them with scripts/package")
endif()
file(READ ${CPACK_TORVANE_PACKAGING_DIR}/changelog changelog)
if(NOT changelog MATCHES "^torvane \\(${CPACK_TORVANE_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog's first entry is not version ${CPACK_TORVANE_VERSION}")
endif()

file(GLOB staged LIST_DIRECTORIES true ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*)
foreach(component_dir ${staged})
  get_filename_component(component ${component_dir} NAME)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  if(NOT package)
    continue()
  endif()
  set(root ${component_dir}${CPACK_PACKAGING_INSTALL_PREFIX})
  set(doc ${root}/share/doc/${package})
  file(MAKE_DIRECTORY ${doc})
  file(COPY ${CPACK_TORVANE_PACKAGING_DIR}/copyright DESTINATION ${doc})
  file(COPY ${CPACK_TORVANE_PACKAGING_DIR}/changelog DESTINATION ${doc})
  file(GLOB manuals ${root}/share/man/man*/*.[0-9])
  foreach(file ${doc}/changelog ${manuals})
    # -n: no name or time in the header, so that the same file packs the same.
    execute_process(COMMAND gzip -9nf ${file} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "gzip ${file} failed")
    endif()
  endforeach()
endforeach()
