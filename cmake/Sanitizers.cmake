# CORVANE_SANITIZE=address|undefined|address,undefined adds the sanitizer to every target
# built afterwards. Sanitizer builds are meant for the core library and its tests
# (CORVANE_CORE_ONLY=ON): libtorch and the Python interpreter are not built with them.
set(CORVANE_SANITIZE "" CACHE STRING "Sanitizers to build with (address, undefined)")
if(CORVANE_SANITIZE)
  add_compile_options(-fsanitize=${CORVANE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${CORVANE_SANITIZE})
endif()
