# Every target of ours calls sonwick_warnings(); third-party code (GoogleTest) does not. The
# options are the C++ compiler's alone: a target's resource script goes to windres or rc.
function(sonwick_warnings target)
  if(MSVC)
    set(warnings /W4 /permissive-)
    if(SONWICK_WERROR)
      list(APPEND warnings /WX)
    endif()
  else()
    # No -Wnon-virtual-dtor: component-model interfaces have no virtual destructor by design.
    set(warnings -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast
                 -Wcast-align -Wformat=2)
    if(SONWICK_WERROR)
      list(APPEND warnings -Werror)
    endif()
  endif()
  target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${warnings}>")
endfunction()
