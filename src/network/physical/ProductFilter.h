// The vendor and product pairs a connection monitor accepts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace bexlon::network::physical {

// One vendor and product pair a monitor accepts.
struct ProductFilter {
  std::uint32_t vendorId = 0;
  std::uint32_t productId = 0;
};

inline bool operator==(const ProductFilter& a, const ProductFilter& b) {
  return a.vendorId == b.vendorId && a.productId == b.productId;
}

// A monitor's product filter: a list of pairs in the order they were added,
// in which a pair may appear more than once.
//
// Add appends a pair, Remove takes out the earliest equal one, Contains asks
// whether an equal one is in. Each costs amortised constant time, so that an
// application that adds or removes a million pairs one by one does linear
// work: a removal marks its pair gone and the list is compacted once the
// gone pairs outnumber the others.
//
// Threading: every member may be called from any thread; the list is guarded
// by its own mutex and Pairs returns a copy.
class ProductFilterList {
 public:
  ProductFilterList() = default;
  explicit ProductFilterList(const std::vector<ProductFilter>& pairs);
  ProductFilterList(const ProductFilterList&) = delete;
  ProductFilterList& operator=(const ProductFilterList&) = delete;

  void Add(const std::vector<ProductFilter>& pairs);
  // Removes, for each pair in turn, the earliest equal pair still in the
  // list; a pair that is not in changes nothing.
  void Remove(const std::vector<ProductFilter>& pairs);
  bool Contains(const ProductFilter& pair) const;
  // The pairs, in the order they were added.
  std::vector<ProductFilter> Pairs() const;
  std::size_t Size() const;

 private:
  static std::uint64_t Key(const ProductFilter& pair) {
    return (static_cast<std::uint64_t>(pair.vendorId) << 32) | pair.productId;
  }
  // Drops the removed pairs from `entries_`. Caller holds mutex_.
  void CompactLocked() const;

  mutable std::mutex mutex_;
  // The pairs added, in order, including those removed since the last
  // compaction.
  mutable std::vector<ProductFilter> entries_;
  // How many equal pairs of each key are in the list.
  std::unordered_map<std::uint64_t, std::size_t> counts_;
  // How many of the earliest entries of each key have been removed and are
  // still in `entries_`: Add only appends and Remove always takes the
  // earliest pair, so those are exactly the ones to drop.
  mutable std::unordered_map<std::uint64_t, std::size_t> removed_;
  mutable std::size_t removedCount_ = 0;
};

}  // namespace bexlon::network::physical
