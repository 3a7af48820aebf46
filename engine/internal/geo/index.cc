/*
 * Summarises a mapped list file per category and answers queries on the result. Building walks the
 * entries first, counting usable items and attributes, then hashes the same bytes. Names are
 * stored in lower case and sorted at the end of the walk, which the binary searches behind every
 * query depend on. Cost, word and presence queries share one search that yields either a category
 * or an attribute.
 */
#include "engine/internal/geo/index.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "engine/internal/gofmt/gofmt.h"

namespace vrx::geo {

namespace {

// The attributes of one category while indexing; pairs counts the
// (category, attribute) pairs of the whole file.
struct attrCounter {
  // Holds positions in attrs rather than pointers, which would dangle when the vector grows.
  std::unordered_map<std::string, size_t> index;
  std::vector<Attr> attrs;
  size_t* pairs = nullptr;

  // False only for a new name once a limit is reached; names already known go on counting. A plain
  // item and a full name that both carry "ads" give Count 2 and Words 1.
  bool add(const std::string& name, bool plain) {
    auto it = index.find(name);
    if (it != index.end()) {
      attrs[it->second].Count++;
      if (plain) attrs[it->second].Words++;
      return true;
    }
    if (attrs.size() >= maxAttrsPerCat || *pairs >= maxAttrPairs) return false;
    ++*pairs;
    index.emplace(name, attrs.size());
    attrs.push_back(Attr{name, 1, plain ? 1u : 0u});
    return true;
  }
};

}  // namespace

Error hashInto(const CancelCheck& cancel, Bytes bytes, std::array<uint8_t, 32>& digest) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return errs::New("geo: sha-256 unavailable");
  // A 10 MiB input takes three updates, of 4, 4 and 2 MiB. Empty input skips the loop and yields
  // the digest of no bytes.
  constexpr size_t step = 4 << 20;
  for (size_t off = 0; off < bytes.size(); off += step) {
    if (cancel)
      if (Error err = cancel()) return err;
    EVP_DigestUpdate(ctx.get(), bytes.data() + off, std::min(step, bytes.size() - off));
  }
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &n);
  return {};
}

// Adds to the vectors and counters without resetting them, so it needs a fresh index. After an
// error the index is only partly filled and not sorted.
Error Index::walk(const CancelCheck& cancel, Bytes bytes) {
  std::unordered_set<std::string> seen;
  domain d;
  // Lives outside the callback so that the pair limit spans all categories.
  size_t pairs = 0;
  size_t entries = 0;
  size_t sinceCheck = 0;
  std::string code;
  Error err = walkList(bytes, [&](Bytes entry) -> Error {
    // Entries with bad or repeated codes count towards this limit too.
    if (++entries > MaxCategories) return errs::Errorf("more than %d categories", MaxCategories);
    if (cancel)
      if (Error e = cancel()) return e;
    Bytes raw;
    // This reads every field of the entry, so a malformed one fails the whole file before any item
    // is counted.
    if (!entryCode(entry, raw)) return errs::Errorf("%w in category %d", errMalformed, entries);
    if (raw.empty() || raw.size() > maxCodeLen) {
      BadCodes++;
      return {};
    }
    code.assign(asText(raw));
    lowerInPlace(code);
    // The first entry of a code wins. After "CN", an entry "cn" adds one duplicate and its items
    // are not read.
    if (!seen.insert(code).second) {
      Duplicates++;
      return {};
    }
    Category cat{code};
    attrCounter counter;
    counter.pairs = &pairs;
    items it{entry};
    Bytes item;
    std::string attr;
    while (it.next(item)) {
      // The count runs on across entries, so it measures items since the last check here, not
      // items of one entry.
      if (++sinceCheck == checkEvery) {
        sinceCheck = 0;
        if (cancel)
          if (Error e = cancel()) return e;
      }
      // Before :: only types and namespaces are looked up, so Kind::IP names the enum although the
      // member Kind hides it elsewhere.
      if (Kind == Kind::IP) {
        cidr c;
        bool valid, wellFormed;
        parseCIDR(item, c, valid, wellFormed);
        if (valid)
          cat.Count++;
        else
          cat.Skipped++;
        continue;
      }
      // A malformed item, a regex or an unusable name costs only that item, not the file.
      if (!d.parse(item) || !d.normalize()) {
        cat.Skipped++;
        continue;
      }
      SkippedAttrs += d.attrsSkipped;
      bool plain = d.typ == typePlain;
      for (size_t i = 0; i < d.nattrs; i++) {
        // An item carrying both "ads" and "ADS" counts once, so Count is a number of items, not of
        // mentions.
        if (d.repeatsAttr(i)) continue;
        attr.assign(asText(d.attrs[i]));
        lowerInPlace(attr);
        if (!counter.add(attr, plain)) SkippedAttrs++;
      }
      cat.Count++;
      if (plain) cat.Words++;
    }
    std::sort(counter.attrs.begin(), counter.attrs.end(), [](const Attr& a, const Attr& b) { return a.Name < b.Name; });
    cat.Attrs = std::move(counter.attrs);
    Categories.push_back(std::move(cat));
    return {};
  });
  // The error may be the cancellation passed back through walkList. Asking again returns it as it
  // is, not wrapped as an unreadable file.
  if (err) {
    if (cancel)
      if (Error e = cancel()) return e;
    return errs::Errorf("%w: %w", ErrUnreadable, err);
  }
  std::sort(Categories.begin(), Categories.end(), [](const Category& a, const Category& b) { return a.Name < b.Name; });
  return {};
}

Result<Index> buildIndex(const CancelCheck& cancel, Kind kind, const mapping& m) {
  Index ix;
  ix.Kind = kind;
  ix.Size = m.size;
  ix.ModTime = m.mod;
  if (m.size == 0) return errs::Errorf("%w: empty", ErrUnreadable);
  Error err = guarded(m, [&]() -> Error {
    // Walking first means a malformed file is never hashed.
    if (Error e = ix.walk(cancel, m.data())) return e;
    return hashInto(cancel, m.data(), ix.SHA256);
  });
  if (err) return err;
  return ix;
}

const Category* Index::Lookup(std::string_view name) const noexcept {
  std::string key(name);
  lowerInPlace(key);
  auto it = std::lower_bound(Categories.begin(), Categories.end(), key,
                             [](const Category& c, const std::string& k) { return c.Name < k; });
  // The search stops at the first name not below key, which may be another one: "cm" between "cl"
  // and "cn" lands on "cn". The returned pointer lasts only while Categories is unchanged.
  if (it == Categories.end() || it->Name != key) return nullptr;
  return &*it;
}

// The result points to an Attr when isAttr is set and to a Category otherwise, and callers must
// cast to match. An empty attr asks for the category itself.
const void* Index::find(std::string_view category, std::string_view attr, bool& isAttr) const noexcept {
  isAttr = false;
  const Category* c = Lookup(category);
  if (!c || attr.empty()) return c;
  if (Kind == Kind::IP) return nullptr;
  std::string key(attr);
  lowerInPlace(key);
  auto it = std::lower_bound(c->Attrs.begin(), c->Attrs.end(), key,
                             [](const Attr& a, const std::string& k) { return a.Name < k; });
  if (it == c->Attrs.end() || it->Name != key) return nullptr;
  isAttr = true;
  return &*it;
}

// No value means the name is unknown; 0 means a category whose items were all skipped.
std::optional<uint64_t> Index::Cost(std::string_view category, std::string_view attr) const noexcept {
  bool isAttr;
  const void* p = find(category, attr, isAttr);
  if (!p) return std::nullopt;
  return isAttr ? static_cast<const Attr*>(p)->Count : static_cast<const Category*>(p)->Count;
}

// Here 0 stands both for an unknown name and for one without plain keywords.
uint64_t Index::Words(std::string_view category, std::string_view attr) const noexcept {
  bool isAttr;
  const void* p = find(category, attr, isAttr);
  if (!p) return 0;
  return isAttr ? static_cast<const Attr*>(p)->Words : static_cast<const Category*>(p)->Words;
}

bool Index::Has(std::string_view category, std::string_view attr) const noexcept {
  bool isAttr;
  return find(category, attr, isAttr) != nullptr;
}

}  // namespace vrx::geo
