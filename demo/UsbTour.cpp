#include "Tours.h"

#include <cstdio>

namespace bexlon::demo {

bool RunUsbTour() {
  std::printf("\n== Simulated USB bus\n  (coming with USB discovery)\n");
  return true;
}

}  // namespace bexlon::demo
