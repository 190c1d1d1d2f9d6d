# The hardening that Debian gives its own packages (dpkg-buildflags with hardening=+all): a
# position-independent executable, the stack protector, stack-clash protection, control-flow
# protection where the target has it, fortified libc calls, and relocations made read-only at
# once (full RELRO with immediate binding). It is part of the project rather than of a preset,
# so that every Linux build has it: the Debian package, the portable archive, and a plain
# `cmake -DCMAKE_BUILD_TYPE=Release` build, which is how callers and packagers build the tool.
# The sanitizer builds go without: their run-time libraries bring protections of their own, and
# fortified calls would hide from them the accesses they are there to find.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

function(sonwick_hardening)
  if(WIN32 OR MSVC OR SONWICK_SANITIZE)
    return()
  endif()
  check_pie_supported(LANGUAGES CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON PARENT_SCOPE)

  set(flags -fstack-protector-strong -Wformat -Werror=format-security)
  foreach(flag -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "SONWICK_HAS${flag}" known)
    check_cxx_compiler_flag(${flag} ${known})
    if(${known})
      list(APPEND flags ${flag})
    endif()
  endforeach()
  # The same, for what the project builds with a build of its own (the portable build's libsoxr).
  list(JOIN flags " " c_flags)
  set(SONWICK_HARDENING_C_FLAGS "${c_flags} -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fPIC" PARENT_SCOPE)
  # Fortified calls need the optimiser, which a build of no type or a Debug build runs without
  # (glibc then warns, and warnings are errors in CI). A compiler or a packager's CPPFLAGS may
  # define the level already: ours replaces it rather than redefining it.
  set(optimised "$<OR:$<CONFIG:Release>,$<CONFIG:RelWithDebInfo>,$<CONFIG:MinSizeRel>>")
  list(APPEND flags "$<${optimised}:-U_FORTIFY_SOURCE>" "$<${optimised}:-D_FORTIFY_SOURCE=2>")
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${flags}>")
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endfunction()
