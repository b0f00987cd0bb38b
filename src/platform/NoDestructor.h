// A value with static storage duration that is made in place and never
// destroyed.
//
// When a process ends (exit(), a return from main, Node.js's
// process.exit()), the C++ runtime destroys every object with static storage
// duration while the kit's own threads (a device manager's job thread, the
// mock-file exchanges, the detached reset, grace and refresh threads) may
// still run and use them. A table, registry, lock or agent that such a
// thread may reach is therefore held in a NoDestructor: its storage outlives
// every thread, since nothing ever ends it, and the kernel takes back its
// memory with the process.
//
//   const std::map<int, std::string>& Names() {
//     static const platform::NoDestructor<std::map<int, std::string>> names({{1, "one"}});
//     return *names;
//   }
//
// The value is made by the constructor's arguments, forwarded (a braced
// list is given in parentheses, as above). A function-local NoDestructor is
// made at its first use, once, as any function-local static is; one at
// namespace scope is made as the library is loaded, in the order of its
// translation unit. Its holder itself has a trivial destructor, so nothing
// is registered to run at exit.
//
// Work that an object's destructor would have done at the end (a save
// finished, a file put back) is done by the end's own handler instead (see
// docs/core.md, "The end of a process").
#pragma once

#include <new>
#include <type_traits>
#include <utility>

namespace bexlon::platform {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  // A value given whole, or as a braced list of what makes one:
  // NoDestructor<T>({...}).
  explicit NoDestructor(const T& value) { new (storage_) T(value); }
  explicit NoDestructor(T&& value) { new (storage_) T(std::move(value)); }

  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;

  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace bexlon::platform
