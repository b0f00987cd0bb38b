// bexlon-demo: shows the kit at work without hardware. It drives the real
// protocol, channel and command code against simulated USB devices and
// against mock devices served by kelmock.
#include <cstdio>
#include <cstring>
#include <string>

#include "Tours.h"

int main(int argc, char** argv) {
  std::string kelmock;
#ifdef BEXLON_KELMOCK_PATH
  kelmock = BEXLON_KELMOCK_PATH;
#endif
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--kelmock") == 0) kelmock = argv[i + 1];
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("Bexlon device-control kit demo\n");
  bool ok = bexlon::demo::RunUsbTour();
  if (!kelmock.empty()) {
    ok = bexlon::demo::RunMockServerTour(kelmock) && ok;
  } else {
    std::printf("\n(kelmock not built; pass --kelmock PATH to include the mock-server tour)\n");
  }
  std::printf("\n%s\n", ok ? "demo finished" : "demo finished with failures");
  return ok ? 0 : 1;
}
