# The libftdi1 driver for real hardware, part of the core.
target_sources(vellumin_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ftdi_driver.cpp)
target_link_libraries(vellumin_core PRIVATE PkgConfig::LIBFTDI1)
