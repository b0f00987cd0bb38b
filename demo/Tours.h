// The demo's tours of the kit; each prints what it does and returns false
// when a step fails.
#pragma once

#include <string>

namespace bexlon::demo {

bool RunMockServerTour(const std::string& kelmockPath);
bool RunUsbTour();

}  // namespace bexlon::demo
