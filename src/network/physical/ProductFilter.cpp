/*
 * Keeps pairs in an ordered vector beside a count per 64-bit key, so a lookup is a hash probe, not
 * a scan. Removal only changes counts; stale entries stay in the vector until enough of them
 * gather or a caller asks for the pairs. One mutex covers all this state.
 */
#include "network/physical/ProductFilter.h"

namespace bexlon::network::physical {

namespace {

// A list with fewer removed entries than this is not compacted yet.
constexpr std::size_t kCompactionFloor = 64;

}  // namespace

ProductFilterList::ProductFilterList(const std::vector<ProductFilter>& pairs) { Add(pairs); }

void ProductFilterList::Add(const std::vector<ProductFilter>& pairs) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const ProductFilter& pair : pairs) {
    entries_.push_back(pair);
    ++counts_[Key(pair)];
  }
}

void ProductFilterList::Remove(const std::vector<ProductFilter>& pairs) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const ProductFilter& pair : pairs) {
    const auto count = counts_.find(Key(pair));
    if (count == counts_.end()) continue;
    if (--count->second == 0) counts_.erase(count);
    ++removed_[Key(pair)];
    ++removedCount_;
  }
  // Removing one by one from 200 entries compacts at the 101st removal (101 > 100); from 100
  // entries it is the floor of 64 that decides.
  if (removedCount_ >= kCompactionFloor && removedCount_ > entries_.size() / 2) CompactLocked();
}

bool ProductFilterList::Contains(const ProductFilter& pair) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_.count(Key(pair)) != 0;
}

std::vector<ProductFilter> ProductFilterList::Pairs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  CompactLocked();
  return entries_;
}

std::size_t ProductFilterList::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size() - removedCount_;
}

void ProductFilterList::CompactLocked() const {
  if (removedCount_ == 0) return;
  std::size_t kept = 0;
  for (const ProductFilter& pair : entries_) {
    const auto removed = removed_.find(Key(pair));
    // Drops as many leading equal entries as were removed: A, B, A with one A removed becomes B,
    // A.
    if (removed != removed_.end()) {
      if (--removed->second == 0) removed_.erase(removed);
      continue;
    }
    entries_[kept++] = pair;
  }
  entries_.resize(kept);
  removedCount_ = 0;
}

}  // namespace bexlon::network::physical
