// Concurrent hash map split into independently locked shards: each shard is an
// unordered_map behind its own std::shared_mutex (many readers or one writer).
//
// Rules for callers:
// - Callables passed to with/with_mut/get_or_insert_with/try_insert/for_each run while the
//   shard is locked. They must not call back into the same map (a shard lock is not
//   reentrant) and must not take another shard map's lock, except in the one order the
//   node allows: a peer-registry shard first, then others.
// - Values changed under a read lock (`with`) must change through atomics reachable from a
//   const reference, e.g. a std::shared_ptr<std::atomic<...>> or a struct of atomics.
// - Whatever leaves the map (replaced, taken, cleared) is returned to the caller and thus
//   destroyed after the shard lock is released: value destructors may deregister memory or
//   destroy verbs objects and must not run under a lock other threads wait on.
// - Lookups hash and compare the key type given to them. With a transparent hasher (the
//   default one for std::string keys takes std::string_view) a lookup builds no temporary
//   key and allocates nothing.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavrin {

// Hashes the bytes of a key that has no padding (GIDs, (GID, LID) pairs), eight at a time.
struct ByteHash {
  template <class K>
  requires std::has_unique_object_representations_v<K> std::size_t operator()(const K& key) const noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&key);
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ sizeof(K);
    std::size_t i = 0;
    for (; i + 8 <= sizeof(K); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      h = mix(h ^ word);
    }
    if (i < sizeof(K)) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes + i, sizeof(K) - i);
      h = mix(h ^ word);
    }
    return static_cast<std::size_t>(h);
  }

  // Multiply-xorshift finaliser: every input bit reaches every output bit.
  static constexpr std::uint64_t mix(std::uint64_t x) noexcept {
    x ^= x >> 32;
    x *= 0xD6E8FEB86659FD93ull;
    x ^= x >> 32;
    x *= 0xD6E8FEB86659FD93ull;
    x ^= x >> 32;
    return x;
  }
};

// Hashes a key of 16 to 24 bytes without padding (a GID, a (GID, LID) pair) with one
// multiply, for lookups on every write (ByteHash takes two per word): the two words, each
// offset by a constant, give a 128-bit product folded to 64 bits, which spreads every input
// bit over the result (the shard takes the high bits, the table's buckets the low ones).
// Bytes past the sixteenth are added with a multiply of their own. A word equal to its
// constant zeroes the product; neither constant is a prefix or interface id in use.
struct WordPairHash {
  template <class K>
  requires std::has_unique_object_representations_v<K> &&(sizeof(K) >= 16) &&
      (sizeof(K) <= 24) std::size_t operator()(const K& key) const noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&key);
    std::uint64_t first;
    std::uint64_t second;
    std::memcpy(&first, bytes, 8);
    std::memcpy(&second, bytes + 8, 8);
    const unsigned __int128 m =
        static_cast<unsigned __int128>(first ^ 0x9E3779B97F4A7C15ull) * (second ^ 0xD6E8FEB86659FD93ull);
    std::uint64_t h = static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
    if constexpr (sizeof(K) > 16) {
      std::uint64_t tail = 0;
      std::memcpy(&tail, bytes + 16, sizeof(K) - 16);
      h += tail * 0xC2B2AE3D27D4EB4Full;
    }
    return static_cast<std::size_t>(h);
  }
};

// Text keys looked up by std::string_view.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The hasher a ShardedMap uses unless told otherwise.
template <class K>
struct DefaultShardHash : std::hash<K> {};
template <>
struct DefaultShardHash<std::string> : StringHash {};
template <>
struct DefaultShardHash<std::array<std::uint8_t, 16>> : ByteHash {};

template <class K, class V, class Hash = DefaultShardHash<K>, class KeyEqual = std::equal_to<>,
          std::size_t ShardCount = 64>
class ShardedMap {
  static_assert(ShardCount > 0 && (ShardCount & (ShardCount - 1)) == 0, "shard count must be a power of two");

  template <class Q>
  static constexpr bool is_native_key = std::is_same_v<std::remove_cvref_t<Q>, K> ||
                                        (
                                            requires { typename Hash::is_transparent; } &&
                                            requires { typename KeyEqual::is_transparent; });
  // Other key types are accepted only where converting them costs no allocation.
  template <class Q>
  static constexpr bool is_lookup_key = is_native_key<Q> ||
                                        (std::is_trivially_copyable_v<K> && std::is_convertible_v<const Q&, K>);

  template <class Q>
  static decltype(auto) lookup_key(const Q& key) {
    if constexpr (is_native_key<Q>) {
      return (key);
    } else {
      return K(key);
    }
  }

  template <class F>
  using ReadResult = std::invoke_result_t<F&, const V&>;
  template <class F>
  using WriteResult = std::invoke_result_t<F&, V&>;
  // void callables report presence; others their result, absent when the key is absent.
  template <class R>
  using Found = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;

 public:
  // Outcome of try_insert: what the callable returned for the value now in the map, and the
  // caller's own value back when another one was there first.
  template <class R>
  struct Inserted {
    R result;
    std::optional<V> rejected;
    bool inserted() const { return !rejected.has_value(); }
  };

  static constexpr std::size_t shard_count = ShardCount;

  ShardedMap() = default;
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // fn(const V&) under the shard's read lock.
  template <class Q, class F>
  requires is_lookup_key<Q> Found<ReadResult<F>> with(const Q& key, F&& fn)
  const {
    const auto& k = lookup_key(key);
    const Shard& s = shard_for(k);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(k);
    if constexpr (std::is_void_v<ReadResult<F>>) {
      if (it == s.map.end()) return false;
      fn(std::as_const(it->second));
      return true;
    } else {
      if (it == s.map.end()) return std::nullopt;
      return fn(std::as_const(it->second));
    }
  }

  // fn(V&) under the shard's write lock.
  template <class Q, class F>
  requires is_lookup_key<Q> Found<WriteResult<F>> with_mut(const Q& key, F&& fn) {
    const auto& k = lookup_key(key);
    Shard& s = shard_for(k);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(k);
    if constexpr (std::is_void_v<WriteResult<F>>) {
      if (it == s.map.end()) return false;
      fn(it->second);
      return true;
    } else {
      if (it == s.map.end()) return std::nullopt;
      return fn(it->second);
    }
  }

  // fn(V&) under the shard's write lock, which returns whether the entry stays: when it
  // returns false the entry is removed, and its value destroyed after the lock is released.
  // False when the key is absent.
  template <class Q, class F>
  requires is_lookup_key<Q>
  bool modify_or_erase(const Q& key, F&& fn) {
    typename Map::node_type gone;
    {
      const auto& k = lookup_key(key);
      Shard& s = shard_for(k);
      std::unique_lock lock(s.mutex);
      auto it = s.map.find(k);
      if (it == s.map.end()) return false;
      if (!fn(it->second)) gone = s.map.extract(it);
    }
    return true;
  }

  template <class Q>
  requires is_lookup_key<Q>
  bool contains(const Q& key) const {
    return with(key, [](const V&) {});
  }

  // Stores value under key; returns the value it replaced, if any.
  std::optional<V> insert_or_assign(K key, V value) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) {
      s.map.emplace(std::move(key), std::move(value));
      return std::nullopt;
    }
    std::optional<V> old(std::move(it->second));
    it->second = std::move(value);
    return old;
  }

  // Inserts value unless key is present, then calls fn(V&) on the value in the map (the new
  // one or the one that was there). Two threads racing to insert one key: exactly one value
  // stays, and the loser gets its own back in `rejected` to dispose of.
  template <class F>
  Inserted<WriteResult<F>> try_insert(K key, V value, F&& fn) {
    static_assert(!std::is_void_v<WriteResult<F>>, "try_insert needs a callable with a result");
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it != s.map.end()) return {fn(it->second), std::optional<V>(std::move(value))};
    it = s.map.emplace(std::move(key), std::move(value)).first;
    return {fn(it->second), std::nullopt};
  }

  // Under the write lock: finds key, or inserts K(key) -> make() when absent, then returns
  // fn(V&). The key is copied only when an entry is created.
  template <class Q, class Make, class F>
  requires is_lookup_key<Q> && std::constructible_from<K, const Q&> WriteResult<F> get_or_insert_with(const Q& key,
                                                                                                      Make&& make,
                                                                                                      F&& fn) {
    const auto& k = lookup_key(key);
    Shard& s = shard_for(k);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(k);
    if (it == s.map.end()) it = s.map.emplace(K(k), make()).first;
    return fn(it->second);
  }

  // Removes key and hands its value to the caller alone; nothing when absent.
  template <class Q>
  requires is_lookup_key<Q> std::optional<V> take(const Q& key) {
    typename Map::node_type node;
    {
      const auto& k = lookup_key(key);
      Shard& s = shard_for(k);
      std::unique_lock lock(s.mutex);
      auto it = s.map.find(k);
      if (it == s.map.end()) return std::nullopt;
      node = s.map.extract(it);
    }
    return std::optional<V>(std::move(node.mapped()));
  }

  // Sum of the shard sizes, each read under its lock in turn: not one snapshot.
  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mutex);
      n += s.map.size();
    }
    return n;
  }

  // fn(const K&, const V&) for every entry, shard by shard under each shard's read lock.
  template <class F>
  void for_each(F&& fn) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mutex);
      for (const auto& [k, v] : s.map) fn(k, v);
    }
  }

  // Empties the map shard by shard and returns every entry.
  std::vector<std::pair<K, V>> take_all() {
    std::vector<std::pair<K, V>> out;
    for (Shard& s : shards_) {
      Map taken;
      {
        std::unique_lock lock(s.mutex);
        taken.swap(s.map);
      }
      out.reserve(out.size() + taken.size());
      for (auto it = taken.begin(); it != taken.end();) {
        auto node = taken.extract(it++);
        out.emplace_back(std::move(node.key()), std::move(node.mapped()));
      }
    }
    return out;
  }

  // Empties the map; each shard's values are destroyed after its lock is released.
  void clear() {
    for (Shard& s : shards_) {
      Map taken;
      {
        std::unique_lock lock(s.mutex);
        taken.swap(s.map);
      }
    }
  }

  // The shard that holds key, in [0, shard_count).
  template <class Q>
  requires is_lookup_key<Q>
  static std::size_t shard_of(const Q& key) {
    // The maps index their buckets with the low bits (modulo a prime); the shard comes from
    // the high bits of a multiplicative spread, so sequential ids use every shard.
    const std::uint64_t h = static_cast<std::uint64_t>(Hash{}(lookup_key(key))) * 0x9E3779B97F4A7C15ull;
    if constexpr (ShardCount == 1) {
      return 0;
    } else {
      return static_cast<std::size_t>(h >> (64 - std::countr_zero(ShardCount)));
    }
  }

 private:
  using Map = std::unordered_map<K, V, Hash, KeyEqual>;

  // One lock and its map per 128 bytes, so threads on neighbouring shards do not share a line.
  struct alignas(128) Shard {
    mutable std::shared_mutex mutex;
    Map map;  // guarded by mutex
  };

  template <class Q>
  Shard& shard_for(const Q& key) {
    return shards_[shard_of(key)];
  }
  template <class Q>
  const Shard& shard_for(const Q& key) const {
    return shards_[shard_of(key)];
  }

  std::array<Shard, ShardCount> shards_;
};

// A map for keys that are looked up on every operation and inserted rarely: an entry, once
// in, stays where it is until take_all(), so a lookup takes no lock and writes nothing
// shared (an acquire load of the table, then a linear probe over published nodes). Inserts
// are serialised by a mutex. The table doubles when half full; the tables it outgrew stay
// allocated until destruction, since a reader may still be probing one (their total size is
// below the current table's).
//
// Values are built in place and never move. Parts of a value that change after insertion
// must be atomics.
template <class K, class V, class Hash>
class InsertOnlyMap {
  struct Node {
    template <class... A>
    explicit Node(const K& k, A&&... args) : key(k), value(std::forward<A>(args)...) {}
    const K key;
    V value;
  };
  struct Table {
    explicit Table(std::size_t capacity) : mask(capacity - 1), slots(new std::atomic<Node*>[capacity]) {
      for (std::size_t i = 0; i < capacity; ++i) slots[i].store(nullptr, std::memory_order_relaxed);
    }
    const std::size_t mask;
    const std::unique_ptr<std::atomic<Node*>[]> slots;
  };

 public:
  InsertOnlyMap() {
    tables_.push_back(std::make_unique<Table>(kInitialCapacity));
    current_.store(tables_.back().get(), std::memory_order_release);
  }
  InsertOnlyMap(const InsertOnlyMap&) = delete;
  InsertOnlyMap& operator=(const InsertOnlyMap&) = delete;

  // Always inline: each write finds its route here.
  [[gnu::always_inline]] V* find(const K& key) const noexcept {
    const Table* t = current_.load(std::memory_order_acquire);
    for (std::size_t i = static_cast<std::size_t>(Hash{}(key)) & t->mask;; i = (i + 1) & t->mask) {
      Node* n = t->slots[i].load(std::memory_order_acquire);
      if (n == nullptr) return nullptr;
      if (n->key == key) return &n->value;
    }
  }

  // The entry of `key`, built from `args` when there is none. `inserted` tells which: when
  // false, `args` were left untouched (an rvalue argument still holds what it held).
  struct Inserted {
    V* entry;
    bool inserted;
  };
  template <class... A>
  Inserted try_emplace(const K& key, A&&... args) {
    std::lock_guard lock(mutex_);
    if (V* found = find(key)) return {found, false};
    Table* t = current_.load(std::memory_order_relaxed);
    if (2 * (nodes_.size() + 1) > t->mask + 1) t = grow(*t);
    nodes_.push_back(std::make_unique<Node>(key, std::forward<A>(args)...));
    Node* node = nodes_.back().get();
    place(*t, node, std::memory_order_release);
    return {&node->value, true};
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return nodes_.size();
  }

  // Visits every entry under the insert lock (fn must not insert).
  template <class F>
  void for_each(F&& fn) const {
    std::lock_guard lock(mutex_);
    for (const auto& n : nodes_) fn(n->key, n->value);
  }

  // Removes every entry and hands the values' storage to the caller, who destroys it after
  // every reader is gone. Only for teardown: nothing may look up concurrently.
  std::vector<std::unique_ptr<Node>> take_all() {
    std::lock_guard lock(mutex_);
    Table* t = current_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i <= t->mask; ++i) t->slots[i].store(nullptr, std::memory_order_relaxed);
    return std::exchange(nodes_, {});
  }

 private:
  static constexpr std::size_t kInitialCapacity = 16;

  static void place(Table& t, Node* node, std::memory_order order) {
    std::size_t i = static_cast<std::size_t>(Hash{}(node->key)) & t.mask;
    while (t.slots[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & t.mask;
    t.slots[i].store(node, order);
  }

  // A table twice the size holding every node, published with one release store: a reader
  // that loads it sees it filled.
  Table* grow(const Table& old) {
    auto bigger = std::make_unique<Table>(2 * (old.mask + 1));
    for (const auto& n : nodes_) place(*bigger, n.get(), std::memory_order_relaxed);
    tables_.push_back(std::move(bigger));
    Table* t = tables_.back().get();
    current_.store(t, std::memory_order_release);
    return t;
  }

  std::atomic<Table*> current_{nullptr};
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Table>> tables_;  // guarded by mutex_; current_ is the last
  std::vector<std::unique_ptr<Node>> nodes_;    // guarded by mutex_
};

}  // namespace tavrin
