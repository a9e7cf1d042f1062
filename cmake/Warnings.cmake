# harbrine_warnings(target): the house warning set, errors in the test build.
function(harbrine_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
                                           -Wnull-dereference -Wimplicit-fallthrough)
  if(HARBRINE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
