# harbrine_warnings(target): the house warning set, errors in the test build.
function(harbrine_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
                                           -Wnull-dereference -Wimplicit-fallthrough)
  if(HARBRINE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# harbrine_library(<name> [LIBS <libraries...>]): a static library of every
# .cpp in the calling folder (an interface library while the folder has none,
# so dependents can already link it). src/ is the include root.
function(harbrine_library name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
    harbrine_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  endif()
endfunction()

# harbrine_asio_reactor_sources(<files...>): files that inline Asio's epoll
# reactor. Its cleanup trips g++ 12's -Wnull-dereference when optimising; the
# warning is about Asio's code, not ours, so it is off for these files only.
function(harbrine_asio_reactor_sources)
  set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                              PROPERTIES COMPILE_OPTIONS -Wno-null-dereference)
endfunction()
