add_compile_options(-Wall -Wextra -Werror -Wshadow -Wformat=2)
# 64-bit file offsets in every build: packages and images pass 2 GiB, also
# on the 32-bit camera.
add_compile_definitions(_GNU_SOURCE _FILE_OFFSET_BITS=64)
if(CAM_SANITIZE)
  string(REPLACE ";" "," _cam_san "${CAM_SANITIZE}")
  add_compile_options(-fsanitize=${_cam_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_cam_san})
endif()
