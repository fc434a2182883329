#pragma once
// An insertion-ordered map. Storing under an existing key replaces the value
// in place and keeps the key's position, which is what every observable map of
// the program needs (sample records, layers, metadata, panel states, ...).
// Small maps are searched linearly; larger ones keep a hash index.

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qiro {

template <class Key, class T>
class OrderedMap {
 public:
  using value_type = std::pair<Key, T>;
  using container = std::vector<value_type>;
  using iterator = typename container::iterator;
  using const_iterator = typename container::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> init) {
    for (const auto& kv : init) set(kv.first, kv.second);
  }

  // Inserts at the end, or replaces the value of an existing key in place.
  T& set(const Key& key, T value) {
    if (auto it = find(key); it != items_.end()) {
      it->second = std::move(value);
      return it->second;
    }
    items_.emplace_back(key, std::move(value));
    index_insert(key, items_.size() - 1);
    return items_.back().second;
  }

  // Like Python's dict[key] on a missing key for writes: inserts a default.
  T& operator[](const Key& key) {
    if (auto it = find(key); it != items_.end()) return it->second;
    items_.emplace_back(key, T{});
    index_insert(key, items_.size() - 1);
    return items_.back().second;
  }

  T& at(const Key& key) {
    auto it = find(key);
    if (it == items_.end()) throw std::out_of_range("OrderedMap::at: missing key");
    return it->second;
  }
  const T& at(const Key& key) const { return const_cast<OrderedMap*>(this)->at(key); }

  T* get(const Key& key) {
    auto it = find(key);
    return it == items_.end() ? nullptr : &it->second;
  }
  const T* get(const Key& key) const { return const_cast<OrderedMap*>(this)->get(key); }

  bool contains(const Key& key) const { return get(key) != nullptr; }

  iterator find(const Key& key) {
    if (!index_.empty()) {
      auto hit = index_.find(key);
      return hit == index_.end() ? items_.end() : items_.begin() + static_cast<std::ptrdiff_t>(hit->second);
    }
    return std::find_if(items_.begin(), items_.end(), [&](const value_type& kv) { return kv.first == key; });
  }
  const_iterator find(const Key& key) const { return const_cast<OrderedMap*>(this)->find(key); }

  // Removes the key; returns whether it was present.
  bool erase(const Key& key) {
    auto it = find(key);
    if (it == items_.end()) return false;
    items_.erase(it);
    rebuild_index();
    return true;
  }

  void clear() {
    items_.clear();
    index_.clear();
  }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  const value_type& front() const { return items_.front(); }
  const value_type& back() const { return items_.back(); }

  std::vector<Key> keys() const {
    std::vector<Key> out;
    out.reserve(items_.size());
    for (const auto& kv : items_) out.push_back(kv.first);
    return out;
  }

  bool operator==(const OrderedMap& other) const { return items_ == other.items_; }

 private:
  static constexpr std::size_t kIndexThreshold = 16;

  void index_insert(const Key& key, std::size_t pos) {
    if (!index_.empty()) {
      index_.emplace(key, pos);
    } else if (items_.size() > kIndexThreshold) {
      rebuild_index();
    }
  }

  void rebuild_index() {
    index_.clear();
    if (items_.size() <= kIndexThreshold) return;
    for (std::size_t i = 0; i < items_.size(); ++i) index_.emplace(items_[i].first, i);
  }

  container items_;
  std::unordered_map<Key, std::size_t> index_;
};

}  // namespace qiro
