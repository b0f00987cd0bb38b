// A property read through a device over a mock device file, against the
// work it cannot avoid: reading, parsing and writing back the same document
// once (and, for comparison, reading and parsing it only). The ratio is the
// cost of the device, the agent, the command and the packet round trip. The protocol's deliberate pauses (the
// waits before a reply is read) are skipped, as they are time, not work.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "device/Device.h"
#include "device/configuration/Sleeper.h"
#include "mock/DefaultStatus.h"
#include "mock/connection/FileConnectionMonitor.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kProperty = "speaker_treble_level";

// A KRN160 mock device file in a directory of its own, removed at the end.
class MockFile {
 public:
  MockFile() {
    dir_ = fs::temp_directory_path() / ("bexlon-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = dir_ / "krn160.json";
    json file = {{"type", "krn160"},
                 {"buildType", "release"},
                 {"serialNumber", "BENCH0000000001"},
                 {"state", {{"firmwareVersion", "2.0.0"}}}};
    json document;
    std::string error;
    if (!bexlon::mock::BuildDefaultStatusForMockFile(file, document, &error)) std::abort();
    std::ofstream(path_) << document.dump(2);
  }
  ~MockFile() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path dir_;
  fs::path path_;
};

void BM_DeviceGetProperty(benchmark::State& state) {
  bexlon::device::configuration::SetSleeper([](std::chrono::milliseconds) {});
  MockFile file;
  auto device = std::make_shared<bexlon::Device>();
  device->AddConnection(std::make_shared<bexlon::network::physical::FileConnection>(file.Path().wstring()));
  device->Initialize(false);
  device->StopPollers();
  std::int64_t failures = 0;
  for (auto _ : state) {
    device->GetProperty(kProperty, [&failures](std::shared_ptr<bexlon::device::command::Response> response) {
      if (!response || response->statusCode != 200) ++failures;
      benchmark::DoNotOptimize(response);
    });
  }
  if (failures != 0) state.SkipWithError("the property read failed");
  device.reset();
  bexlon::device::configuration::SetSleeper({});
}
BENCHMARK(BM_DeviceGetProperty)->Unit(benchmark::kMicrosecond);

void BM_DocumentReadParseWrite(benchmark::State& state) {
  MockFile file;
  for (auto _ : state) {
    std::ifstream in(file.Path());
    std::stringstream text;
    text << in.rdbuf();
    json document = json::parse(text.str());
    benchmark::DoNotOptimize(document["state"][std::string("speakerTrebleLevel")]);
    std::ofstream(file.Path()) << document.dump(2);
  }
}
BENCHMARK(BM_DocumentReadParseWrite)->Unit(benchmark::kMicrosecond);

// The read half alone: a property read leaves the document as it was.
void BM_DocumentReadParse(benchmark::State& state) {
  MockFile file;
  for (auto _ : state) {
    std::ifstream in(file.Path());
    std::stringstream text;
    text << in.rdbuf();
    json document = json::parse(text.str());
    benchmark::DoNotOptimize(document["state"][std::string("speakerTrebleLevel")]);
  }
}
BENCHMARK(BM_DocumentReadParse)->Unit(benchmark::kMicrosecond);

}  // namespace
