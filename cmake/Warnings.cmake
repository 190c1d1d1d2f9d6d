# Every target of ours calls sonwick_warnings(); third-party code (GoogleTest) does not.
function(sonwick_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /permissive-)
    if(SONWICK_WERROR)
      target_compile_options(${target} PRIVATE /WX)
    endif()
  else()
    # No -Wnon-virtual-dtor: component-model interfaces have no virtual destructor by design.
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                              -Wsign-conversion -Wold-style-cast
                                              -Wcast-align -Wformat=2)
    if(SONWICK_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
endfunction()
