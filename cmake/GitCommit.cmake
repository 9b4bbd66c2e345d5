# PROJECT_GIT_COMMIT: the abbreviated commit of the source tree, empty when the
# tree is no git checkout or git is missing. CMake configures again when HEAD
# or the branch it names moves, so that a rebuild reports the new commit.
set(PROJECT_GIT_COMMIT "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short HEAD
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE commit_status ERROR_QUIET)
  if(commit_status EQUAL 0)
    set(PROJECT_GIT_COMMIT ${commit})
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --absolute-git-dir --git-common-dir
                            --symbolic-full-name HEAD
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE git_places OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    string(REPLACE "\n" ";" git_places "${git_places}")
    list(LENGTH git_places place_count)
    if(place_count EQUAL 3)
      list(GET git_places 0 git_dir)
      list(GET git_places 1 common_dir)
      list(GET git_places 2 head_ref)
      if(NOT IS_ABSOLUTE ${common_dir})
        get_filename_component(common_dir ${common_dir} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
      endif()
      foreach(watched ${git_dir}/HEAD ${common_dir}/${head_ref} ${common_dir}/packed-refs)
        if(EXISTS ${watched})
          set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${watched})
        endif()
      endforeach()
    endif()
  endif()
endif()
