// Names of the product shared by the launcher's texts and the installation
// library (which must not depend on the launcher).
#pragma once

#include <string_view>

namespace toravine {

inline constexpr std::string_view product_web_address = "https://toravine.pt/";

}  // namespace toravine
