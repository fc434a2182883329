#pragma once
// RealtimePublisher<T>: the one way state is handed from ordinary threads to
// real-time readers (audio callbacks). A publisher builds a whole new T and
// swaps one pointer; readers pin the current T for one audio block.
//
// Rules:
//  - Publishing (publish, update, reclaim) is for non-real-time threads only.
//    Any number of them may publish; an internal lock puts them in turn.
//    Readers never take that lock.
//  - Any number of readers may pin at once, on any threads, audio callbacks
//    included (a preview callback and a GUI-thread render of the same source,
//    say). Pinning and letting go are four atomic increments and decrements:
//    no lock, no wait, no allocation, no free.
//  - A published T is read-only, except for atomics it holds (read positions,
//    for instance). A reader keeps its pin for one block at most and never
//    publishes: a callback only reads what it pinned.
//  - Publishing never waits for readers. The replaced T goes to a retire list
//    that is drained off the real-time threads: at every publish, at
//    reclaim(), and in the destructor (which frees everything: no reader may
//    be left by then). A drain frees every retired T that no reader holds, so
//    the list keeps only what was pinned during the last drain: with readers
//    that pin for one block, one or two entries.
//
// How a reader pins without racing the free: it counts itself in `entering_`,
// loads the current node and counts itself in that node, then leaves
// `entering_`. A drain that sees `entering_` at zero after a node was retired
// knows that no reader can still be on its way to that node, so from then on
// the node's own count alone decides when it may go.

#include <atomic>
#include <cassert>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace qiro {

template <class T>
class RealtimePublisher {
  struct Node {
    template <class... Args>
    explicit Node(Args&&... args) : value(std::forward<Args>(args)...) {}
    const T value;
    mutable std::atomic<std::size_t> readers{0};
  };

 public:
  // Nothing published: readers get nullptr until the first publish.
  RealtimePublisher() = default;
  explicit RealtimePublisher(T initial) : current_(new Node(std::move(initial))) {}
  ~RealtimePublisher() {
    assert(entering_.load() == 0 && "a reader outlived its publisher");
    delete current_.load();
    for ([[maybe_unused]] const Retired& retired : retired_) {
      assert(retired.node->readers.load() == 0 && "a reader outlived its publisher");
    }
  }
  RealtimePublisher(const RealtimePublisher&) = delete;
  RealtimePublisher& operator=(const RealtimePublisher&) = delete;

  // Makes `next` the value readers pin from now on. Non-real-time threads.
  void publish(T next) {
    auto node = std::make_unique<Node>(std::move(next));
    std::lock_guard lock(mutex_);
    publish_locked(std::move(node));
  }

  // Publishes an edited copy of the current value: `edit(T&)` changes the
  // copy, under the publishing lock, so edits from several threads all apply
  // in turn. Returns false (and calls nothing) when nothing is published yet.
  // An exception from `edit` leaves the current value in place.
  template <class Edit>
  bool update(Edit&& edit) {
    std::lock_guard lock(mutex_);
    const Node* now = current_.load();
    if (now == nullptr) return false;
    T next = now->value;
    std::forward<Edit>(edit)(next);
    publish_locked(std::make_unique<Node>(std::move(next)));
    return true;
  }

  // Frees the retired values no reader holds any more. Non-real-time threads.
  void reclaim() {
    std::lock_guard lock(mutex_);
    reclaim_locked();
  }

  // Values replaced but not yet freed (a reader held them at the last drain).
  std::size_t retired_count() const {
    std::lock_guard lock(mutex_);
    return retired_.size();
  }

  // Pins the current value (or nullptr) for the reader's lifetime; for one
  // block at most. Real-time safe.
  class Reader {
   public:
    explicit Reader(const RealtimePublisher& owner) noexcept {
      owner.entering_.fetch_add(1);
      node_ = owner.current_.load();
      if (node_ != nullptr) node_->readers.fetch_add(1);
      owner.entering_.fetch_sub(1);
    }
    ~Reader() {
      if (node_ != nullptr) node_->readers.fetch_sub(1);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    const T* get() const noexcept { return node_ != nullptr ? &node_->value : nullptr; }
    const T& operator*() const noexcept { return node_->value; }
    const T* operator->() const noexcept { return &node_->value; }
    explicit operator bool() const noexcept { return node_ != nullptr; }

   private:
    const Node* node_ = nullptr;
  };

 private:
  struct Retired {
    std::unique_ptr<Node> node;
    bool sealed = false;  // no reader can reach it any more but through a pin it already holds
  };

  void publish_locked(std::unique_ptr<Node> next) {
    retired_.reserve(retired_.size() + 1);  // the swap below must not be followed by a throw
    if (Node* old = current_.exchange(next.release())) retired_.push_back({std::unique_ptr<Node>(old), false});
    reclaim_locked();
  }

  void reclaim_locked() {
    if (entering_.load() == 0) {
      for (Retired& retired : retired_) retired.sealed = true;
    }
    std::erase_if(retired_, [](const Retired& retired) { return retired.sealed && retired.node->readers.load() == 0; });
  }

  // Sequentially consistent throughout: a reader's count in `entering_` and
  // its load of `current_` must not pass a drain's swap and load the other
  // way round.
  std::atomic<Node*> current_{nullptr};
  mutable std::atomic<std::size_t> entering_{0};
  mutable std::mutex mutex_;  // publishers and drains; never readers
  std::vector<Retired> retired_;
};

}  // namespace qiro
