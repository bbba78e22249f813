# <kpellix/kpellixversion.h>: the package version as macros, generated from the project
# version so that the header, the libraries' file versions and the CMake package agree.
configure_file(${CMAKE_CURRENT_LIST_DIR}/kpellixversion.h.in
               ${KPELLIX_GENERATED_DIR}/kpellix/kpellixversion.h @ONLY)
