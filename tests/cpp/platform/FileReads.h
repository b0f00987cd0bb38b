// The reads of one file, put in where this program calls the C library: the
// test program defines `read`, which passes every call on to the real one
// (the next definition, found with dlsym(RTLD_NEXT)). While a FileReads is
// alive, the calls of the thread that made it on the file it watches (the
// one at its path when it was made: that device and inode, whatever stands
// at the path later) are counted; a call that starts at the file's beginning
// starts a reading of it (every reading of the kit opens the file anew), and
// an action given to BeforeReading runs just before that reading's first
// call: what another process does to the file while it is being read. The
// kit's library defines no such symbol.
//
// Threading: made, used and destroyed by one test thread, one at a time;
// every other thread's calls pass through.
#pragma once

#include <filesystem>
#include <functional>

namespace bexlon::testing {

class FileReads {
 public:
  explicit FileReads(const std::filesystem::path& path);
  ~FileReads();
  FileReads(const FileReads&) = delete;
  FileReads& operator=(const FileReads&) = delete;

  // The calls of read on the file so far.
  int Calls() const { return calls_; }
  // Runs `action` once, just before reading number `reading` of the file
  // (counted from this object's making, 1 the first) starts.
  void BeforeReading(int reading, std::function<void()> action);

  // For the definition of `read`: a call of this thread on `descriptor`.
  void Seen(int descriptor);

 private:
  unsigned long long device_ = 0;
  unsigned long long inode_ = 0;
  bool watching_ = false;
  int calls_ = 0;
  int readings_ = 0;
  int actionAt_ = 0;
  std::function<void()> action_;
};

}  // namespace bexlon::testing
