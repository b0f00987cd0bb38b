// libFuzzer tries inputs of at most 4,096 bytes unless told otherwise. A
// target whose input the kit reads up to a larger size calls
// DefaultMaxLen from its LLVMFuzzerInitialize, so that a plain run reaches
// the whole size; a -max_len given on the command line still wins, since it
// comes later on the line. (The corpus replay of ordinary builds does not
// call LLVMFuzzerInitialize: it runs the given files only.)
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bexlon::fuzz {

inline void DefaultMaxLen(int* argc, char*** argv, std::size_t bytes) {
  static std::string flag;
  static std::vector<char*> args;
  flag = "-max_len=" + std::to_string(bytes);
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + (args.empty() ? 0 : 1), flag.data());
  args.push_back(nullptr);
  *argv = args.data();
  *argc = static_cast<int>(args.size() - 1);
}

}  // namespace bexlon::fuzz
