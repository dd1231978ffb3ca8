// An unbounded first-in-first-out list with no locking of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace pool {

// Not synchronised: the owner locks around it (the pool: its one mutex). A
// default-constructed Queue is empty. Enqueue and dequeue take constant time
// and one allocation per element.
template <class T>
class Queue {
 public:
  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  ~Queue() { Init(); }

  // Empties the queue.
  void Init() {
    // Unlinks iteratively: a long chain of owning pointers would otherwise
    // be destroyed recursively.
    while (head_) head_ = std::move(head_->next);
    tail_ = nullptr;
    size_ = 0;
  }

  void EnqueueTUnsafe(T value) {
    auto node = std::make_unique<Node>(Node{std::move(value), nullptr});
    Node* raw = node.get();
    if (size_ < 1) {
      head_ = std::move(node);
    } else {
      tail_->next = std::move(node);
    }
    tail_ = raw;
    ++size_;
  }

  // The oldest value, or nullopt when the queue is empty.
  std::optional<T> DequeueTUnsafe() {
    if (size_ <= 0) return std::nullopt;
    std::unique_ptr<Node> taken = std::move(head_);
    head_ = std::move(taken->next);
    if (size_ == 1) tail_ = nullptr;
    --size_;
    return std::move(taken->value);
  }

  std::int64_t Len() const { return size_; }

  // For tests of the invariants: whether head and tail are both absent.
  bool EndsAbsent() const { return head_ == nullptr && tail_ == nullptr; }

 private:
  struct Node {
    T value;
    std::unique_ptr<Node> next;
  };

  std::int64_t size_ = 0;
  std::unique_ptr<Node> head_;
  Node* tail_ = nullptr;
};

}  // namespace pool
