# Strict warnings for every target of the kit.
add_compile_options(-Wall -Wextra -Werror)
