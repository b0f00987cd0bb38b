// Removal of a model's stale media nodes over the simulated device tree:
// each result code, what is removed and what is left, the re-enumeration,
// and the trace lines.
#include <gtest/gtest.h>

#include <algorithm>

#include "AudioTestSupport.h"
#include "device/audio/MediaCleanup.h"

namespace bexlon::testing {
namespace {

using platform::media::sim::NodeSpec;

// Fills a simulated device tree with media nodes, runs the clean-up at its different levels and
// reads back the result code, the removals tried, the nodes left, the re-enumerations and the
// trace. Listing gives each node a name, the clean-up picks those whose name equals the one
// searched for the product type, and removal then walks them one by one. Nodes, rights and faults
// must be set before the call under test, and a trace capture starts only after that set-up. The
// last test needs no tree: it maps codes to texts.
class MediaCleanupTest : public AudioSimTest {
 protected:
  static NodeSpec Node(std::string id, std::string friendly, std::string description = "USB Audio Device",
                       bool present = true) {
    NodeSpec node;
    node.instanceId = std::move(id);
    node.friendlyName = std::move(friendly);
    node.description = std::move(description);
    node.present = present;
    return node;
  }
  // Keeps the tree's order, and the comparison is ordered too, so expected identifiers are written
  // in the order the nodes were added.
  static std::vector<std::string> Remaining() {
    std::vector<std::string> ids;
    for (const auto& node : Nodes().Nodes()) ids.push_back(node.instanceId);
    return ids;
  }
};

TEST_F(MediaCleanupTest, ResultCodesByTheNodesOfTheModel) {
  using Ids = std::vector<std::string>;
  struct Case {
    const char* name;
    std::int32_t productType;
    std::vector<NodeSpec> nodes;
    bool admin;
    int code;
    // Failed tries count as well: in the access-denied row B is both attempted and remaining,
    // while C is never reached.
    Ids attempts;
    Ids remaining;
    // One only in the rows that end with code 0. Where a restart is needed or access is denied it
    // stays 0, even though A was removed.
    std::size_t reenumerations;
  };
  NodeSpec deniedSecond = Node("B", "KRN150");
  deniedSecond.removeError = platform::err::kAccessDenied;
  // A restart request does not stop the walk: C is still removed after B and the result is 2.
  // Denied access and other failures end it at that node with 3 or 4.
  NodeSpec restart = Node("B", "KRN120");
  restart.needsRestart = true;
  NodeSpec failing = Node("A", "KRN120");
  failing.removeError = platform::err::kGenFailure;
  const Case cases[] = {
      {"two nodes, one present and one not, both removed",
       pt::KRN150,
       {Node("A", "KRN150", "", true), Node("X", "Speakers"), Node("B", "KRN150", "", false)},
       true,
       0,
       Ids{"A", "B"},
       Ids{"X"},
       1},
      {"a KRN160 without nodes of its name", pt::KRN160, {Node("A", "KRN150")}, true, 1, Ids{}, Ids{"A"}, 0},
      {"a ZEP device has no search name", pt::ZEPAudioBar, {Node("A", "")}, true, 1, Ids{}, Ids{"A"}, 0},
      {"a KRN160's nodes are named after the maker",
       pt::KRN160,
       {Node("A", "Bexlon audio")},
       true,
       0,
       Ids{"A"},
       Ids{},
       1},
      {"the name must match exactly",
       pt::KRN120,
       {Node("A", "KRN1200"), Node("B", "krn120")},
       true,
       1,
       Ids{},
       Ids{"A", "B"},
       0},
      {"access denied at the second of three",
       pt::KRN150,
       {Node("A", "KRN150"), deniedSecond, Node("C", "KRN150")},
       true,
       3,
       Ids{"A", "B"},
       Ids{"B", "C"},
       0},
      {"no administrator rights", pt::KRN150, {Node("A", "KRN150")}, false, 3, Ids{"A"}, Ids{"A"}, 0},
      {"one node asks for a restart",
       pt::KRN120,
       {Node("A", "KRN120"), restart, Node("C", "KRN120")},
       true,
       2,
       Ids{"A", "B", "C"},
       Ids{"B"},
       0},
      {"another failure stops the walk",
       pt::KRN120,
       {failing, Node("B", "KRN120")},
       true,
       4,
       Ids{"A"},
       Ids{"A", "B"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's nodes and records, since the lists below are compared in full.
    Nodes().ResetForTest();
    for (const auto& node : c.nodes) Nodes().AddNode(node);
    Nodes().SetAdmin(c.admin);
    EXPECT_EQ(audio::KRNMediaDevnodeCleanup(c.productType), c.code);
    EXPECT_EQ(Nodes().RemovalAttempts(), c.attempts);
    EXPECT_EQ(Remaining(), c.remaining);
    EXPECT_EQ(Nodes().Reenumerations(), c.reenumerations);
  }
}

TEST_F(MediaCleanupTest, NodesAreNamedByFriendlyNameElseDescription) {
  NodeSpec unreadable = Node("U", "KRN150");
  unreadable.instanceIdUnreadable = true;
  // The name must come back whole, all 1500 characters, and not cut at the size of a first buffer.
  const std::string longName(1500, 'n');
  Nodes().AddNode(Node("A", "", "KRN150"));                // matched by its description
  Nodes().AddNode(Node("B", "", longName));                // longer than the first buffer
  Nodes().AddNode(Node("C", "", ""));                      // no name: not listed
  Nodes().AddNode(unreadable);                             // no instance id: not listed
  Nodes().AddNode(Node(std::string(200, 'i'), "KRN150"));  // longer than 199 characters: not listed
  const auto list = audio::ListMediaDevices();
  // Five nodes were added and only A and B qualify: a node needs a name and a readable identifier
  // of at most 199 characters.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].instanceId, "A");
  EXPECT_EQ(list[0].name, "KRN150");
  EXPECT_EQ(list[1].name, longName);
  EXPECT_EQ(audio::KRNMediaDevnodeCleanup(pt::KRN150), 0);
  // U and the node with the 200-character identifier are named KRN150 too, but a node that is not
  // listed is never tried.
  EXPECT_EQ(Nodes().RemovalAttempts(), std::vector<std::string>{"A"});
}

TEST_F(MediaCleanupTest, SetsThatCannotBeMade) {
  Nodes().AddNode(Node("A", "KRN150"));
  Nodes().SetClassListFails(true);
  EXPECT_TRUE(audio::ListMediaDevices().empty());
  // A listing that fails looks like an empty one, so the code is 1, the same as for no matching
  // node.
  EXPECT_EQ(audio::KRNMediaDevnodeCleanup(pt::KRN150), 1);
  // Listing works again, so A is found and the clean-up gets as far as making the removal set;
  // that failure is reported as 4.
  Nodes().SetClassListFails(false);
  Nodes().SetCreateListFails(true);
  EXPECT_EQ(audio::KRNMediaDevnodeCleanup(pt::KRN150), 4);
  // Neither failure may reach a removal, so A is still in the tree.
  EXPECT_TRUE(Nodes().RemovalAttempts().empty());

  // A node whose instance identifier cannot be read in the removal set.
  Nodes().SetCreateListFails(false);
  NodeSpec unreadable = Node("U", "KRN150");
  unreadable.instanceIdUnreadable = true;
  Nodes().AddNode(unreadable);
  platform::Win32Error error = 0;
  auto set = platform::media::MediaNodes().CreateDeviceInfoList(platform::media::kMediaClass, error);
  // RemoveDevice works on an index within the set, so the node has to be opened first; as the only
  // one opened it is at index 0.
  ASSERT_EQ(set->OpenDeviceInfo("U"), platform::err::kOk);
  // Started after the earlier clean-ups, so it holds the lines of the direct call alone.
  TraceCapture trace;
  // The expected trace has no "<== RemoveDevice" line: the call leaves early when the identifier
  // cannot be read.
  EXPECT_EQ(audio::RemoveDevice(*set, 0), 4);
  EXPECT_EQ(trace.Lines(), (std::vector<std::string>{
                               "Info|            RemoveDevice ==>",
                               "Error|              SetupDiGetDeviceInfoListDetail or CM_Get_Device_ID_ExA "
                               "failed. Error: 13",
                           }));
}

TEST_F(MediaCleanupTest, TracesEachStepAndReportsTheMessage) {
  NodeSpec denied = Node("B", "KRN150");
  denied.removeError = platform::err::kAccessDenied;
  Nodes().AddNode(Node("A", "KRN150"));
  Nodes().AddNode(denied);
  TraceCapture trace;
  audio::CleanMediaDescriptors(pt::KRN150);
  // Follows A, removed at index 0, and B, denied at index 1. B keeps index 1 after A is gone, so
  // indices do not shift during the walk. The closing "<== RemoveDevice" appears for A only, while
  // the outer steps close even after the failure. The last line carries the message for code 3.
  EXPECT_EQ(trace.Lines(),
            (std::vector<std::string>{
                "Info|   CleanMediaDescriptors ==>",
                "Info|      KRNMediaDevnodeCleanup ==>",
                "Info|         2 media devices found.",
                "Info|        RemoveKRNDeviceInstances ==>",
                "Info|          Searching for KRN150 media device.",
                "Info|            Found one KRN150 media device at index: 0.",
                "Info|            RemoveDevice ==>",
                "Info|            <== RemoveDevice",
                "Info|            Found one KRN150 media device at index: 1.",
                "Info|            RemoveDevice ==>",
                "Error|              SetupDiSetClassInstallParams or SetupDiCallClassInstaller "
                "failed. Error: 5",
                "Info|        <== RemoveKRNDeviceInstances",
                "Info|      <== KRNMediaDevnodeCleanup",
                "Info|   <== CleanMediaDescriptors: media devnode access denied - admin mode "
                "required.",
            }));
}

// Each code has two texts: the message ends the trace line of CleanMediaDescriptors, the suffix is
// appended to the error of a failed tone. Code 7 stands for an unknown value and must read like 4,
// so an unexpected code is never shown as a success.
TEST(MediaCleanupTexts, MessagesAndSuffixesByCode) {
  struct Case {
    int code;
    const char* message;
    const char* suffix;
  };
  const Case cases[] = {
      {0, "media devnode removed ok.",
       " - (KRN media devnode removal message: media devnode removed - please try playing again.)"},
      {1, "media devnode not found.", " - (KRN media devnode removal message: media devnode not found.)"},
      {2, "media devnode removed - reboot required.",
       " - (KRN media devnode removal message: reboot required.)"},
      {3, "media devnode access denied - admin mode required.",
       " - (KRN media devnode removal message: access denied - admin mode required.)"},
      {4, "media devnode remove failed.", " - (KRN media devnode removal message: remove failed.)"},
      {7, "media devnode remove failed.", " - (KRN media devnode removal message: remove failed.)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(audio::CleanUpMessage(c.code), c.message);
    EXPECT_EQ(audio::CleanUpSuffix(c.code), c.suffix);
  }
}

}  // namespace
}  // namespace bexlon::testing
