# Runs the commit probe of the build on PROBE_SOURCE_DIR (created empty) and
# prints "commit: [<commit>]".
file(MAKE_DIRECTORY ${PROBE_SOURCE_DIR})
set(PROJECT_SOURCE_DIR ${PROBE_SOURCE_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/GitCommit.cmake)
message("commit: [${PROJECT_GIT_COMMIT}]")
