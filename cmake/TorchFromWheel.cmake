# Finds the libtorch that ships inside the installed PyTorch wheel. Asking Python for
# torch.utils.cmake_prefix_path keeps the build on the one torch that is installed.
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c "import torch.utils; print(torch.utils.cmake_prefix_path, end='')"
  OUTPUT_VARIABLE CORVANE_TORCH_PREFIX
  RESULT_VARIABLE CORVANE_TORCH_RESULT)
if(NOT CORVANE_TORCH_RESULT EQUAL 0)
  message(FATAL_ERROR "PyTorch is not importable by ${Python_EXECUTABLE}; run scripts/setup.sh")
endif()
list(APPEND CMAKE_PREFIX_PATH "${CORVANE_TORCH_PREFIX}")
# TorchConfig probes for CUDA and a few optional packages; the CPU wheel needs none of them.
find_package(Torch REQUIRED)
get_filename_component(CORVANE_TORCH_LIB_DIR "${TORCH_LIBRARY}" DIRECTORY)
