#include "platform/linux/NodeAccess.h"

#include <sys/stat.h>

#include <mutex>
#include <set>

#include "platform/NoDestructor.h"
#include "platform/Notices.h"

namespace bexlon::platform::linuxdev {

namespace {

std::mutex g_mutex;
// The nodes reported as denied, and those reported as left out otherwise,
// by NodeKey. A node left out is opened on every listing, so its record
// must not be cleared by an open as a denial's is.
platform::NoDestructor<std::set<std::string>> g_reported;  // guarded by g_mutex
platform::NoDestructor<std::set<std::string>> g_leftOut;   // guarded by g_mutex
// Bound on the nodes remembered in each set.
constexpr std::size_t kMaxReportedNodes = 256;

// The node's name with the identity of its file ("/dev/video0#inode:ctime"):
// the node made anew for a device plugged in again, often under the same
// name, or one whose permissions were changed, is another key. Just the
// name when the file cannot be examined.
std::string NodeKey(const std::string& node) {
  struct stat status {};
  if (::stat(node.c_str(), &status) != 0) return node;
  return node + '#' + std::to_string(status.st_ino) + ':' + std::to_string(status.st_ctim.tv_sec) + '.' +
         std::to_string(status.st_ctim.tv_nsec);
}

}  // namespace

void NoticeNodeDenied(const std::string& node, NodeRemedy remedy) {
  const std::string key = NodeKey(node);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_reported->count(key) != 0 || g_reported->size() >= kMaxReportedNodes) return;
    g_reported->insert(key);
  }
  if (remedy == NodeRemedy::RulesFile) {
    Notice("Bexlon: no permission to open " + node + "; install the udev rules file " + kRulesFileName +
           " (packaging/udev/" + kRulesFileName + ", see the README) and plug the device in again\n");
  } else {
    Notice("Bexlon: no permission to open " + node +
           "; the user needs access to the machine's cameras (a login at the machine, or the video group)\n");
  }
}

void NoticeNodeLeftOut(const std::string& node, const std::string& reason) {
  const std::string key = NodeKey(node);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_leftOut->count(key) != 0 || g_leftOut->size() >= kMaxReportedNodes) return;
    g_leftOut->insert(key);
  }
  Notice("Bexlon: " + node + " is left out: " + reason + "\n");
}

void ForgetNodeDenied(const std::string& node) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The name alone, and the name with any file identity.
  for (auto it = g_reported->lower_bound(node);
       it != g_reported->end() && it->compare(0, node.size(), node) == 0;) {
    if (it->size() == node.size() || (*it)[node.size()] == '#') {
      it = g_reported->erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace bexlon::platform::linuxdev
