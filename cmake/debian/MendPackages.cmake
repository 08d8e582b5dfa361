# Run by CPack after it has made the packages (CPACK_POST_BUILD_SCRIPTS): mends what CPack's Debian generator
# gets wrong and has no setting for, by making the package again with dpkg-deb, the rest unchanged.
#   - CPack gives the package of a shared library under /usr/lib (CPACK_LX_LIBRARY_PACKAGE) a postinst and a
#     postrm that call ldconfig; Debian runs ldconfig by the trigger its triggers file activates instead, so
#     those two scripts go.
#   - CPack writes the md5sums of a -dbgsym package with the absolute paths of its staging folder; they are
#     written again with the packaged paths. A -dbgsym package also gets its documentation folder as Debian's
#     tools make it: a link to that of the package whose symbols it holds (on which it depends), where the
#     copyright and changelog lie.
function(lx_unpack package tree)
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
endfunction()

function(lx_pack tree package)
  execute_process(COMMAND dpkg-deb --root-owner-group --build "${tree}" "${package}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  set(tree "${package}.tree")
  if(name MATCHES "^${CPACK_LX_LIBRARY_PACKAGE}_.*\\.deb$")
    lx_unpack("${package}" "${tree}")
    if(NOT EXISTS "${tree}/DEBIAN/triggers")
      message(FATAL_ERROR "${name} has no triggers file")
    endif()
    file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
    lx_pack("${tree}" "${package}")
  elseif(name MATCHES "^(.+)-dbgsym_.*\\.ddeb$")
    set(owner "${CMAKE_MATCH_1}")
    lx_unpack("${package}" "${tree}")
    file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/usr/*")
    list(SORT files)
    set(sums "")
    foreach(file IN LISTS files)
      file(MD5 "${tree}/${file}" sum)
      string(APPEND sums "${sum}  ${file}\n")
    endforeach()
    file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
    file(MAKE_DIRECTORY "${tree}/usr/share/doc")
    file(CREATE_LINK "${owner}" "${tree}/usr/share/doc/${owner}-dbgsym" SYMBOLIC)
    lx_pack("${tree}" "${package}")
  endif()
endforeach()
