# ZV_WERROR turns every warning of the chosen set into an error. `./zv test`
# and `./zv check` build with it on, so a warning cannot slip into the tree;
# a plain configure keeps it off, so a newer compiler's new warning does not
# stop someone from building a release.
option(ZV_WERROR "Treat compiler warnings as errors" OFF)

function(zv_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Werror=format-security -Werror=format -Wno-unused-parameter)
  # GCC 12 reports -Wrestrict inside libstdc++'s std::string copies at -O2 and
  # above for code that is correct (an optimiser range it cannot rule out);
  # the warning points at the library, never at our code.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(ZV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
