# Writes the header of the build's provenance: the version and, when the source is a git checkout
# of its own (not a tarball, and not a folder inside another repository), the commit of HEAD and
# whether a tracked file differs from it. Run at every build (cmake -P), it rewrites the header
# only when its text changes, so that a new commit or an edit of the tree rebuilds the one source
# that includes it and nothing else.
#
#   cmake -DSOURCE_DIR=DIR -DOUTPUT=FILE -DVERSION=X.Y.Z [-DGIT=git] -P build_info.cmake
#
# Without a checkout the commit is unknown: VELMORA_COMMIT is "" and the results leave the commit
# and the modified mark out.
if(NOT DEFINED GIT)
  find_program(GIT git)
endif()
set(commit "")
set(modified 0)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
    OUTPUT_VARIABLE top RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT failed)
    file(REAL_PATH ${SOURCE_DIR} source)
    file(REAL_PATH ${top} top)
  endif()
  if(NOT failed AND source STREQUAL top)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --verify -q HEAD
      OUTPUT_VARIABLE head RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT failed AND head MATCHES "^[0-9a-f]+$")
      set(commit ${head})
      # A tracked file changed, staged or not; files that git does not track (a build folder
      # inside the tree) do not count.
      execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
        OUTPUT_VARIABLE changes RESULT_VARIABLE failed ERROR_QUIET)
      if(failed OR NOT changes STREQUAL "")
        set(modified 1)
      endif()
    endif()
  endif()
endif()
set(text "// Generated at build time by cmake/build_info.cmake: do not edit.
#define VELMORA_BUILD_VERSION \"${VERSION}\"
#define VELMORA_COMMIT \"${commit}\"
#define VELMORA_TREE_MODIFIED ${modified}
")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
