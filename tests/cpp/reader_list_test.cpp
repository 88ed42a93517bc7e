// The records' reader lists: the look-up of the first entry equal to a node, which a long
// list answers from the names its entries came in with, must give what a scan of the list
// gives after any sequence of its edits.
#include "api/model_net/reader_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "api/model_net/graph_edit_readers.h"
#include "api/model_net/ir_graph.h"
#include "common/error.h"
#include "graph_fixture.h"

namespace vexo {
namespace {

using onnx::NodeProto;
using testing::make_node;

size_t scan(const std::vector<NodeProto*>& list, const NodeProto& node) {
  auto it = std::find_if(list.begin(), list.end(), [&](const NodeProto* o) { return node_equal(*o, node); });
  return it == list.end() ? ReaderList::npos : static_cast<size_t>(it - list.begin());
}

struct AuditOn {
  bool was = set_fuse_audit(true);
  ~AuditOn() { set_fuse_audit(was); }
};

// Nodes of a few names: equal copies of one node (separate objects), and nodes that share a
// name but differ, so that the first equal entry is not simply the first of the name or the
// sought address. The deque keeps the addresses.
std::deque<NodeProto> node_pool() {
  std::deque<NodeProto> pool;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "n" + std::to_string(i);
    pool.push_back(make_node("Relu", {"x"}, {name + "_o"}, name));
    pool.push_back(pool.back());                                     // an equal copy
    pool.push_back(make_node("Tanh", {"x"}, {name + "_o"}, name));  // same name, other node
  }
  return pool;
}

// Random edits of a list kept long enough to hold its names, each followed by look-ups
// checked against a scan (the audit compares every answer too); renames keep to the
// premise: a node renamed while listed takes a name no other node has, and is then sought.
TEST(ReaderList, FirstEqualEntryAgreesWithAScanUnderEdits) {
  AuditOn audit;
  std::deque<NodeProto> pool = node_pool();
  std::mt19937 gen(11);
  auto any = [&]() { return &pool[gen() % pool.size()]; };
  ReaderList list;
  std::vector<NodeProto*> ref;
  for (int i = 0; i < 100; ++i) {
    NodeProto* n = any();
    list.push_back(n);
    ref.push_back(n);
  }
  int fresh = 0;
  for (int step = 0; step < 6000; ++step) {
    const size_t at = ref.empty() ? 0 : gen() % ref.size();
    NodeProto* n = any();
    switch (gen() % 9) {
      case 0:
      case 1:
        list.push_back(n);
        ref.push_back(n);
        break;
      case 2:
        list.insert(at, n);
        ref.insert(ref.begin() + static_cast<std::ptrdiff_t>(at), n);
        break;
      case 3:
      case 4:
        if (ref.size() > 70) {
          list.erase(at);
          ref.erase(ref.begin() + static_cast<std::ptrdiff_t>(at));
        }
        break;
      case 5:
        if (!ref.empty()) {
          list.set(at, n);
          ref[at] = n;
        }
        break;
      case 6:
        if (ref.size() > 90) {
          list.remove(n);
          std::erase(ref, n);
        }
        break;
      case 7:
        if (!ref.empty()) {
          NodeProto* held = ref[at];
          held->set_name("fresh" + std::to_string(fresh++));
          EXPECT_EQ(list.find_equal(*held), scan(ref, *held));
        }
        break;
      case 8:
        break;
    }
    // Now and then the list is assigned anew, and takes its names again later.
    if (step % 1500 == 750) {
      ref.resize(ref.size() / 2);
      list = ref;
      while (ref.size() < 100) {
        list.push_back(n);
        ref.push_back(n);
      }
    }
    ASSERT_EQ(list.nodes(), ref) << "step " << step;
    for (int q = 0; q < 3; ++q) {
      const NodeProto* sought = any();
      ASSERT_EQ(list.find_equal(*sought, any()), scan(ref, *sought)) << "step " << step;
    }
  }
}

// Entries placed again and again at one place use up the room between their neighbours'
// numbers: the list numbers its entries anew and still answers in list order.
TEST(ReaderList, InsertsAtOnePlaceKeepTheFirstEqualEntry) {
  AuditOn audit;
  std::deque<NodeProto> pool = node_pool();
  ReaderList list;
  std::vector<NodeProto*> ref;
  for (int i = 0; i < 80; ++i) {
    list.push_back(&pool[static_cast<size_t>(i) % pool.size()]);
    ref.push_back(&pool[static_cast<size_t>(i) % pool.size()]);
  }
  for (int i = 0; i < 200; ++i) {
    NodeProto* n = &pool[static_cast<size_t>(i * 7) % pool.size()];
    list.insert(1, n);
    ref.insert(ref.begin() + 1, n);
    for (const NodeProto& sought : pool) ASSERT_EQ(list.find_equal(sought), scan(ref, sought)) << "insert " << i;
  }
  ASSERT_EQ(list.nodes(), ref);
}

// The node a placement copies from may have been renamed since it was listed (a rule's new
// node given a free name): named with the copy, it is still found. A rename the list cannot
// see is what the audit names.
TEST(ReaderList, ACallersNodeRenamedWhileListedIsFoundThroughItsAddress) {
  std::deque<NodeProto> nodes;
  ReaderList list;
  for (int i = 0; i < 100; ++i) {
    nodes.push_back(make_node("Relu", {"x"}, {"o" + std::to_string(i)}, "r" + std::to_string(i)));
    list.push_back(&nodes.back());
  }
  // Asked twice: the second look-up takes the names.
  EXPECT_EQ(list.find_equal(nodes[40]), 40u);
  EXPECT_EQ(list.find_equal(nodes[60]), 60u);
  nodes[50].set_name("r50+");
  const NodeProto stored = nodes[50];
  EXPECT_EQ(list.find_equal(stored, &nodes[50]), 50u);
  AuditOn audit;
  EXPECT_THROW(list.find_equal(stored), Error);
}

}  // namespace
}  // namespace vexo
