// A reader never sees a half-written mock device file while another thread
// rewrites it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "network/transport/FileChannel.h"
#include "platform/Guid.h"

namespace fs = std::filesystem;
namespace transport = bexlon::network::transport;

TEST(FileChannelConcurrencyTest, ReadersSeeOnlyWholeDocuments) {
  bexlon::platform::Guid g;
  bexlon::platform::CreateGuid(g);
  const fs::path dir =
      fs::temp_directory_path() / ("file_channel_c_" + bexlon::platform::GuidToString(g).substr(1, 8));
  fs::create_directories(dir);
  const fs::path path = dir / "device.json";
  // The documents differ in letter and length, 300008 and 200008 bytes, so a read that is cut
  // short or mixes the two equals neither and counts as torn.
  const std::string a = "{\"a\":\"" + std::string(300000, 'a') + "\"}";
  const std::string b = "{\"b\":\"" + std::string(200000, 'b') + "\"}";
  transport::FileChannel writer(path);
  std::stringstream first(a);
  // Written before the threads start, so the reader finds a file from its first read on.
  ASSERT_TRUE(writer.WriteJson(first));

  std::atomic<bool> done{false};
  std::atomic<int> writeFailures{0};
  std::thread writing([&] {
    for (int i = 0; i < 60; ++i) {
      std::stringstream text(i % 2 == 0 ? b : a);
      if (!writer.WriteJson(text)) ++writeFailures;
    }
    done = true;
  });
  transport::FileChannel reader(path);
  int reads = 0;
  int torn = 0;
  // At least 20 reads are made even when the writer finishes first.
  while (!done || reads < 20) {
    std::string content;
    std::string error;
    // No ASSERT here: returning early would leave the writer thread unjoined.
    if (!reader.ReadJson(content, error)) {
      ADD_FAILURE() << error;
      break;
    }
    if (content != a && content != b) ++torn;
    ++reads;
  }
  writing.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(writeFailures, 0);
  std::error_code ec;
  // One entry, the document itself: 61 writes have left no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  fs::remove_all(dir, ec);
}
