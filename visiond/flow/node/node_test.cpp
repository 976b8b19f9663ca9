/*
 * Checks the parts that node types share: the random text ids, the label, module and id answers
 * that WithBase adds to a node, and the sets that give out the lowest free SDK number. The sets
 * returned by functions such as IvpsGroupIds belong to the whole process, so a test that adds a
 * number there has to remove it again.
 */
#include "visiond/flow/node/node.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "visiond/flow/node/base.h"
#include "visiond/flow/node/id_set.h"

namespace {

TEST(Uuid, IsRandomVersionFourText) {
  // The fixed 4 is the version digit and [89ab] the variant bits of a random UUID; 32 hex digits
  // and 4 hyphens make the 36 characters checked below.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = node::NewUuid();
    ASSERT_EQ(id.size(), 36u);
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a size of 1000 means that no id came twice.
  EXPECT_EQ(seen.size(), 1000u);
}

// The smallest concrete node: it defines just the calls that WithBase leaves open, so Label,
// GetModId and Id come from the base.
class Sink final : public node::WithBase<node::Node> {
 public:
  Sink() : WithBase("Osd", ax::AX_ID_MIN) {}
  int GetChnId() const override { return 0; }
  int GetGrpId() const override { return 0; }
  node::FrameResult GetFrame(node::Node*) override { return {}; }
  ax::Error ReleaseFrame(const ax::NodeFrame&) override { return {}; }
  ax::Error SendFrame(const ax::NodeFrame&) override { return {}; }
};

TEST(Base, AnswersLabelModuleAndItsOwnId) {
  Sink a, b;
  const node::Node& n = a;
  EXPECT_EQ(n.Label(), "Osd");
  EXPECT_EQ(n.GetModId(), ax::AX_ID_MIN);
  EXPECT_NE(a.Id(), b.Id());
  node::Base base("KORVEL", ax::AX_ID_VIN);
  EXPECT_EQ(base.Label(), "KORVEL");
  EXPECT_EQ(base.GetModId(), ax::AX_ID_VIN);
  EXPECT_EQ(base.Id().size(), 36u);
}

TEST(IdSet, TakesTheLowestFreeNumberOnlyWhenTheBuildSucceeds) {
  node::IdSet set;
  for (int id : {0, 1, 3}) set.Add(id);
  EXPECT_EQ(set.Lowest(), 2);

  int tried = -1;
  // 0, 1 and 3 are in use, so the build is tried with 2; its error is passed back and 2 stays
  // free.
  ax::Result<int> failed = set.Take([&](int id) {
    tried = id;
    return ax::Error("IVPS 0x800D0014");
  });
  EXPECT_EQ(tried, 2);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().str(), "IVPS 0x800D0014");
  EXPECT_FALSE(set.Contains(2));

  ax::Result<int> built = set.Take([](int) { return ax::Error(); });
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(*built, 2);  // the number the failed build left free
  // The set now holds 0 to 3, so the lowest free number is 4.
  EXPECT_EQ(set.Lowest(), 4);

  set.Remove(1);  // an IVPS node's Destory gives its number back
  EXPECT_EQ(set.Lowest(), 1);
  set.Remove(0);
  EXPECT_EQ(set.Lowest(), 0);
}

TEST(IdSet, FiveSeparateSetsStartEmpty) {
  node::IdSet* sets[] = {&node::IvpsGroupIds(), &node::VdecChnIds(), &node::VencChnIds(), &node::VinPipeIds(),
                         &node::VoLayerIds()};
  for (node::IdSet* s : sets) EXPECT_EQ(s->Lowest(), 0);
  node::IvpsGroupIds().Add(0);
  EXPECT_EQ(node::IvpsGroupIds().Lowest(), 1);
  EXPECT_EQ(node::VencChnIds().Lowest(), 0);
  EXPECT_EQ(&node::IvpsGroupIds(), sets[0]);  // one set for the process
  node::IvpsGroupIds().Remove(0);
}

}  // namespace
