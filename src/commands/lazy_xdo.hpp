#pragma once
// libxdo is opened on the first paste (lazy_xdo.cpp).
#include <string>

namespace murmurline::commands::output {

// Why libxdo could not be opened ("libxdo.so.3 could not be loaded: <the loader's reason>"),
// "" when it can be. Asked after xdo_new gave no connection: the cause is then the library,
// not the display.
std::string xdo_library_error();

}  // namespace murmurline::commands::output
