// Cost of building each default status document and of generating one
// dynamic mock value.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "mock/DefaultStatus.h"
#include "mock/DynamicProperties.h"
#include "mock/MockRandom.h"

namespace {

using nlohmann::json;
using namespace bexlon::mock;

// One benchmark case. The two pointers refer to string literals, so copies of the struct stay
// valid; input is the document each build starts from, an empty object for the plain types.
struct StatusCase {
  const char* type;
  const char* build;
  json input;
};

// The table is built on the first call and kept, and its order gives the benchmark argument its
// meaning. Each build contributes eleven cases, seven plain types and then four ZEP ones, so three
// builds make 33: index 11 is krn120 in development, index 18 the first ZEP_SystemHub case of that
// build.
const std::vector<StatusCase>& StatusCases() {
  static const std::vector<StatusCase> cases = [] {
    std::vector<StatusCase> all;
    const json hub = {{"ZEP_SystemHub_count", 1}, {"ZEP_AudioBar_count", 2}, {"ZEP_MicPod_count", 1}};
    const json fullHub = {{"ZEP_SystemHub_count", 1}, {"ZEP_AudioBar_count", 4}, {"ZEP_MicPod_count", 2}};
    const json bar = {{"ZEP_SystemHub_count", 0}, {"ZEP_AudioBar_count", 1}, {"ZEP_MicPod_count", 0}};
    const json pod = {{"ZEP_SystemHub_count", 0}, {"ZEP_AudioBar_count", 0}, {"ZEP_MicPod_count", 1}};
    for (const char* build : {"release", "development", "manufacturing"}) {
      for (const char* type : {"krn120", "krn150", "dual-krn", "krn160", "krn190", "vyc70", "generic-uvc"}) {
        all.push_back({type, build, json::object()});
      }
      all.push_back({"ZEP_SystemHub", build, hub});
      all.push_back({"ZEP_SystemHub", build, fullHub});
      all.push_back({"ZEP_AudioBar", build, bar});
      all.push_back({"ZEP_MicPod", build, pod});
    }
    return all;
  }();
  return cases;
}

void BM_DefaultStatus(benchmark::State& state) {
  const StatusCase& c = StatusCases()[static_cast<size_t>(state.range(0))];
  std::string label = std::string(c.type) + "/" + c.build;
  // Only the ZEP cases carry counts, and c is const, so indexing a key that is absent would be
  // undefined; hence the check. Index 7 is labelled ZEP_SystemHub/release/1-2-1 and index 8 ends
  // in 1-4-2.
  if (c.input.contains("ZEP_AudioBar_count")) {
    label += "/" + c.input["ZEP_SystemHub_count"].dump() + "-" + c.input["ZEP_AudioBar_count"].dump() + "-" +
             c.input["ZEP_MicPod_count"].dump();
  }
  state.SetLabel(label);
  for (auto _ : state) {
    // A fresh copy per pass keeps what one build writes into the document out of the next. The
    // copy is inside the timed loop, so its cost is part of the figure.
    json doc = c.input;
    benchmark::DoNotOptimize(MakeDefaultDeviceStatus(c.type, doc, c.build, ""));
    benchmark::DoNotOptimize(doc);
  }
}
// DenseRange includes both ends, so 0 to 32 covers the 33 cases. A case added to or taken from the
// table needs this bound changed with it.
BENCHMARK(BM_DefaultStatus)->DenseRange(0, 32)->Unit(benchmark::kMicrosecond);

void BM_DynamicValue(benchmark::State& state) {
  static const char* const kNames[] = {"rt60", "coreTemperature", "locationInformation", "locationInfoext",
                                       "voiceAmpRmsLevel"};
  const char* name = kNames[state.range(0)];
  state.SetLabel(name);
  json doc = {{"buildType", "release"}};
  // The templates go into the document once, outside the timed loop, so only the generation of a
  // value is measured.
  AddDynamicPropertyTemplates("krn190", doc);
  for (auto _ : state) benchmark::DoNotOptimize(GenerateDynamicValue(name, doc));
}
BENCHMARK(BM_DynamicValue)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

void BM_DynamicValueZepTestSet(benchmark::State& state) {
  static const char* const kNames[] = {"poeStatus0", "testEmmc", "poeInterrupt"};
  const char* name = kNames[state.range(0)];
  state.SetLabel(name);
  json doc = {{"buildType", "manufacturing"}};
  AddDynamicPropertyTemplates("ZEP_AudioBar", doc);
  for (auto _ : state) benchmark::DoNotOptimize(GenerateDynamicValue(name, doc));
}
// The range must match kNames, which is indexed without a bounds check: three names, 0 to 2.
BENCHMARK(BM_DynamicValueZepTestSet)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace
