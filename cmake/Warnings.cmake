function(zv_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Werror=format-security -Werror=format -Wno-unused-parameter)
endfunction()
