/*
 * Routes the test program's calls of read through the FileReads of the calling thread, if there is
 * one, before the real read fetches anything, so an action's change to the file is already in
 * place.
 */
#include "FileReads.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace bexlon::testing {
namespace {

// The FileReads alive on this thread.
thread_local FileReads* t_reads = nullptr;

}  // namespace

FileReads::FileReads(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    device_ = status.st_dev;
    inode_ = status.st_ino;
    watching_ = true;
  }
  t_reads = this;
}

FileReads::~FileReads() { t_reads = nullptr; }

void FileReads::BeforeReading(int reading, std::function<void()> action) {
  // Counts on from the readings already seen: after two, reading 1 gives 3, the next to start.
  actionAt_ = readings_ + reading;
  action_ = std::move(action);
}

void FileReads::Seen(int descriptor) {
  struct stat status {};
  if (!watching_ || ::fstat(descriptor, &status) != 0 || status.st_dev != device_ ||
      status.st_ino != inode_) {
    return;
  }
  ++calls_;
  // A later offset continues a reading; a descriptor that cannot seek answers -1 and starts none.
  if (::lseek(descriptor, 0, SEEK_CUR) != 0) return;
  if (++readings_ != actionAt_ || !action_) return;
  // Taken before it runs: the action may read the file itself.
  std::function<void()> action = std::move(action_);
  action_ = nullptr;
  // Keeps the action's own reads out of the counts.
  t_reads = nullptr;
  action();
  t_reads = this;
}

}  // namespace bexlon::testing

extern "C" ssize_t read(int descriptor, void* buffer, size_t count) {
  using Function = ssize_t (*)(int, void*, size_t);
  static const auto next = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "read"));
  if (bexlon::testing::FileReads* reads = bexlon::testing::t_reads) reads->Seen(descriptor);
  return next(descriptor, buffer, count);
}
