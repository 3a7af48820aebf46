/*
 * Compiles domain entries into one lookup structure and matches names against it. Positions go in
 * through add, which files plain and full names in a tree of labels and gathers keywords and
 * geosite matchers. Then finish runs once: it moves the tree's masks into the edges and builds the
 * keyword automaton, and match reads that form. Nothing can be added after finish, because the
 * nodes that add writes to are gone by then. Long names and geosite lookups borrow their buffer
 * from a per-thread pool.
 */
#include "engine/internal/policy/index.h"

#include <array>
#include <cstring>
#include <deque>

#include "engine/internal/policy/keys.h"

namespace vrx::policy {

namespace {

// Enough for the deepest nesting of pooled buffers in one decision, and a
// bound on what an idle thread keeps: larger buffers go back to the
// allocator.
constexpr size_t keepBuffers = 4;
constexpr size_t keepCapacity = 64 * 1024;

thread_local std::vector<std::unique_ptr<std::string>> idleBytes;

constexpr size_t fixedName = 256;

// Keywords are made of a-z, 0-9, '.', '-' and '_': byte classes 1 to 39;
// any other byte (0) ends every keyword in progress.
constexpr size_t keywordClasses = 39;
// Beyond this many states the automaton's table would outgrow the caches it
// is meant to save trips to.
constexpr size_t maxKeywordStates = 8192;

// The letters take 1 to 26, the digits 27 to 36, and '.', '-' and '_' take 37, 38 and 39. A byte's
// column in the automaton's table is its class minus 1.
constexpr std::array<uint8_t, 256> keywordClass = [] {
  std::array<uint8_t, 256> t{};
  uint8_t n = 0;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = ++n;
  for (int c = '0'; c <= '9'; ++c) t[c] = ++n;
  t['.'] = ++n;
  t['-'] = ++n;
  t['_'] = ++n;
  return t;
}();

}  // namespace

pooledBytes::pooledBytes() {
  if (idleBytes.empty()) {
    s_ = std::make_unique<std::string>();
  } else {
    s_ = std::move(idleBytes.back());
    idleBytes.pop_back();
  }
}

pooledBytes::~pooledBytes() {
  if (s_ && s_->capacity() <= keepCapacity && idleBytes.size() < keepBuffers) {
    // Clearing drops the text but keeps the capacity, which is what spares the next user on this
    // thread an allocation.
    s_->clear();
    idleBytes.push_back(std::move(s_));
  }
}

uint32_t maskTable::intern(const mask& m) {
  // Edges without rules get index 0, so match can skip them by testing the index alone.
  if (m.empty()) return 0;
  uint64_t h = mix64(m.w[0] ^ mix64(m.w[1] ^ mix64(m.w[2] ^ mix64(m.w[3]))));
  // Masks with equal hashes share a list and are compared in full, so a collision never merges two
  // masks.
  std::vector<uint32_t>& same = byHash_[h];
  for (uint32_t i : same) {
    if (masks_[i] == m) return i;
  }
  same.push_back(static_cast<uint32_t>(masks_.size()));
  masks_.push_back(m);
  return same.back();
}

// The parent's number seeds the hash, so one label under two parents makes two edges. The pointer
// is good only until the next edge is added.
const domainIndex::edge* domainIndex::child(uint32_t parent, std::string_view label) const noexcept {
  return next_.find(hashBytes(parent, label), [&](const edge& x) {
    return x.parent == parent && x.len == label.size() && std::memcmp(labels_.data() + x.off, label.data(), x.len) == 0;
  });
}

uint32_t domainIndex::insert(std::string_view name) {
  uint32_t node = 0;
  size_t end = name.size();
  for (;;) {
    size_t start = name.rfind('.', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view label = name.substr(start, end - start);
    const edge* e = child(node, label);
    uint32_t next = e ? e->child : 0;
    // The root is 0 and is never a child, so 0 can mean that the edge does not exist yet.
    if (next == 0) {
      next = static_cast<uint32_t>(nodes_.size());
      nodes_.push_back({});
      edge e{node, static_cast<uint32_t>(labels_.size()), static_cast<uint32_t>(label.size()), next};
      labels_.append(label);
      next_.add(hashBytes(node, label), e);
    }
    node = next;
    if (start == 0) return node;
    end = start - 1;
  }
}

void domainIndex::add(size_t pos, const domainSet& d, const Geo* geo, building& b) {
  // Set even if no geosite reference resolves: the rule then has a domain condition that nothing
  // meets, instead of counting as unconditional.
  constrains.set(pos);
  for (const std::string& name : d.suffixes) nodes_[insert(name)].suffix.set(pos);
  for (const std::string& name : d.fulls) nodes_[insert(name)].exact.set(pos);
  for (const std::string& word : d.keywords) {
    auto [it, fresh] = b.keywords.try_emplace(word, keywords_.size());
    if (fresh) keywords_.push_back({word, {}});
    keywords_[it->second].rules.set(pos);
  }
  for (const GeoRef& ref : d.sites) {
    auto [it, fresh] = b.sites.try_emplace(ref.String(), -1);
    if (fresh && geo != nullptr) {
      if (auto m = geo->Site(ref)) {
        it->second = static_cast<int>(geo_.size());
        geo_.push_back({std::move(m), {}});
      }
    }
    if (it->second >= 0) {
      geo_[static_cast<size_t>(it->second)].rules.set(pos);
      geoRules_.set(pos);
    }
  }
}

void domainIndex::finish() {
  next_.forEach([&](edge& e) {
    e.suffix = masks_.intern(nodes_[e.child].suffix);
    e.exact = masks_.intern(nodes_[e.child].exact);
  });
  nodes_ = {};
  // An upper bound, since common prefixes share states: "ads" and "adx" count as 7 but need only
  // 5. Above the limit keywordNext_ stays empty, which sends match to the plain search.
  size_t states = 1;
  for (const keyword& k : keywords_) states += k.word.size();
  if (keywords_.empty() || states > maxKeywordStates) return;
  // The keywords' trie, then the failure links breadth first; a missing
  // move becomes the move of the failure state, so matching never backs up.
  constexpr uint32_t missing = ~uint32_t{0};
  std::vector<uint32_t> next(keywordClasses, missing);
  std::vector<mask> rules(1);
  for (const keyword& k : keywords_) {
    uint32_t s = 0;
    for (char ch : k.word) {
      // parseDomain admits only bytes of class 1 to 39 in a keyword; class 0 would wrap around
      // here and index far outside the table.
      size_t c = keywordClass[static_cast<unsigned char>(ch)] - 1u;
      if (next[s * keywordClasses + c] == missing) {
        next[s * keywordClasses + c] = static_cast<uint32_t>(rules.size());
        rules.push_back({});
        next.resize(rules.size() * keywordClasses, missing);
      }
      s = next[s * keywordClasses + c];
    }
    rules[s].add(k.rules);
  }
  std::vector<uint32_t> fail(rules.size(), 0);
  std::deque<uint32_t> queue;
  for (size_t c = 0; c < keywordClasses; ++c) {
    uint32_t& t = next[c];
    if (t == missing) {
      t = 0;
    } else {
      queue.push_back(t);
    }
  }
  // A failure state is shallower than its state, so its row and rules are already complete when
  // they are used here. With the keywords "cat" and "at", the state for "cat" fails to the one for
  // "at" and takes over its rules, so reading "cat" reports both.
  while (!queue.empty()) {
    uint32_t s = queue.front();
    queue.pop_front();
    rules[s].add(rules[fail[s]]);
    for (size_t c = 0; c < keywordClasses; ++c) {
      uint32_t& t = next[s * keywordClasses + c];
      if (t == missing) {
        t = next[fail[s] * keywordClasses + c];
      } else {
        fail[t] = next[fail[s] * keywordClasses + c];
        queue.push_back(t);
      }
    }
  }
  keywordNext_ = std::move(next);
  keywordEnds_.resize(rules.size());
  for (size_t s = 0; s < rules.size(); ++s) keywordEnds_[s] = !rules[s].empty();
  keywordRules_ = std::move(rules);
}

// The live mask only saves keyword and geosite work; tree matches are added without regard to it,
// so out can gain positions that are not live.
void domainIndex::match(std::string_view name, const mask& live, mask& out) const {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return;
  // Geo matchers see the name in a pooled buffer; so does a name too long
  // for the fixed one.
  char fixed[fixedName];
  std::optional<pooledBytes> pooled;
  char* buf = fixed;
  if (name.size() > fixedName || geoRules_.touches(live)) {
    pooled.emplace();
    (*pooled)->resize(name.size());
    buf = (*pooled)->data();
  }
  for (size_t i = 0; i < name.size(); ++i) buf[i] = lowerASCII(name[i]);
  std::string_view low(buf, name.size());

  uint32_t node = 0;
  for (size_t end = low.size();;) {
    size_t start = end;
    while (start > 0 && low[start - 1] != '.') --start;
    const edge* e = child(node, low.substr(start, end - start));
    if (e == nullptr) break;
    node = e->child;
    if (e->suffix != 0) out.add(masks_[e->suffix]);
    if (start == 0) {
      if (e->exact != 0) out.add(masks_[e->exact]);
      break;
    }
    end = start - 1;
  }

  if (!keywordNext_.empty()) {
    uint32_t s = 0;
    for (char ch : low) {
      uint8_t c = keywordClass[static_cast<unsigned char>(ch)];
      s = c == 0 ? 0 : keywordNext_[s * keywordClasses + c - 1];
      if (keywordEnds_[s]) out.add(keywordRules_[s]);
    }
  } else {
    for (const keyword& k : keywords_) {
      if (k.rules.wants(live, out) && low.find(k.word) != std::string_view::npos) out.add(k.rules);
    }
  }

  if (pooled && low.back() != '.') {
    for (const geoSite& g : geo_) {
      if (g.rules.wants(live, out) && g.m->MatchName(low)) out.add(g.rules);
    }
  }
}

}  // namespace vrx::policy
