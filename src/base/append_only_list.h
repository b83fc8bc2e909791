#pragma once

#include <atomic>
#include <memory>

namespace qv::base {

// A process-lifetime list of nodes that is only ever added to: finding a node takes no lock and
// never waits, and a node once found stays valid for the life of the list. Meant for registries
// of counters keyed by a few names, looked up on hot paths and read whole by a reporter.
//
// `Node` must have a member `Node* next`, set by the list before the node is published.
template <typename Node>
class AppendOnlyList {
 public:
  AppendOnlyList() = default;
  AppendOnlyList(const AppendOnlyList&) = delete;
  AppendOnlyList& operator=(const AppendOnlyList&) = delete;
  ~AppendOnlyList() {
    for (Node* node = head_.load(std::memory_order_acquire); node != nullptr;) {
      std::unique_ptr<Node> owned(node);
      node = node->next;
    }
  }

  // The node that `matches`, or a new one from `make()` pushed at the front. Racing callers with
  // the same key find the same node: a lost race looks at the nodes pushed meanwhile.
  template <typename Matches, typename Make>
  Node& FindOrCreate(const Matches& matches, const Make& make) {
    Node* head = head_.load(std::memory_order_acquire);
    if (Node* found = findFrom(head, nullptr, matches)) return *found;
    std::unique_ptr<Node> fresh = make();
    fresh->next = head;
    while (!head_.compare_exchange_weak(fresh->next, fresh.get(), std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
      if (Node* found = findFrom(fresh->next, head, matches)) return *found;
      head = fresh->next;
    }
    return *fresh.release();
  }

  // Calls `visit(node)` for every node, newest first.
  template <typename Visit>
  void ForEach(const Visit& visit) const {
    for (Node* node = head_.load(std::memory_order_acquire); node != nullptr; node = node->next)
      visit(*node);
  }

 private:
  template <typename Matches>
  static Node* findFrom(Node* from, const Node* until, const Matches& matches) {
    for (Node* node = from; node != until; node = node->next) {
      if (matches(*node)) return node;
    }
    return nullptr;
  }

  std::atomic<Node*> head_{nullptr};
};

}  // namespace qv::base
