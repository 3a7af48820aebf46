/*
 * Exercises the wire reader, the index, the file mapping and the matchers of the geo lists on data
 * that the geotest helpers encode. Parser and index tests go through indexOf, which walks bytes in
 * memory; file tests write into a tempDir, map the file with mapFile and hand the view to
 * buildIndex. The matcher tests compile one entry and compare its answers with a plain scan over
 * the same items. Those scans get their items from the production parsers, so they check lookup,
 * sorting and merging, while normalising is pinned by the item tests.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "engine/internal/geo/geotest/gen.h"
#include "engine/internal/geo/index.h"
#include "engine/internal/geo/list.h"
#include "engine/internal/geo/mapfile.h"
#include "engine/internal/geo/matcher.h"
#include "engine/internal/safe/crash.h"

namespace vrx::geo {
namespace {

using geotest::PB;
namespace fs = std::filesystem;

// The result points into s, so s must outlive it. A temporary argument lasts only to the end of
// the full expression, which is enough for a call that keeps no view of it.
Bytes bytesOf(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Result<Index> indexOf(Kind k, const std::string& list) {
  Index ix;
  ix.Kind = k;
  if (Error err = ix.walk(nullptr, bytesOf(list))) return err;
  return ix;
}

struct tempDir {
  fs::path path;
  tempDir() {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char t[] = "/tmp/geo-list-XXXXXX";
    path = mkdtemp(t);
  }
  // Runs as well when a failed ASSERT returns early from the test, so the directory goes with
  // everything in it.
  ~tempDir() { fs::remove_all(path); }
  std::string file(const char* name) const { return (path / name).string(); }
};

// Runs fn on a thread of its own; a call that has not returned within the
// limit ends the test binary instead of hanging it.
template <class F>
auto within(std::chrono::seconds limit, F fn) {
  // The task carries fn's result, or an exception it throws, over to the future.
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto fut = task.get_future();
  std::thread t(std::move(task));
  // A thread stuck in a system call cannot be cancelled, and destroying a thread that is still
  // joinable would terminate the process without the message, so the limit ends in an explicit
  // abort.
  if (fut.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "geo: a file operation did not return within %llds\n", (long long)limit.count());
    std::abort();
  }
  t.join();
  return fut.get();
}

// Every wire type may appear as an unknown or repeated field; malformed tags,
// values and groups make the list unreadable.
TEST(GeoList, WireFormatSkipsAndRefuses) {
  std::string item = geotest::SiteItemBytes({2, "example.com", {}});
  // One field of each wire type: varint, fixed64, length-delimited, fixed32 and group. Their
  // numbers, 9 to 13, lie apart from fields 1 and 2, which the lists here use.
  std::string unknowns = PB().Uint(9, 300).Fixed64(10, 1).Bytes(11, "x").Fixed32(12, 2).Group(13, PB().Uint(1, 1).out).out;
  // Writes depth start tags (wire type 3) and then as many end tags (wire type 4) for field 7, so
  // the groups are balanced and only the nesting depth can make them fail.
  auto deepGroup = [](size_t depth) {
    std::string g;
    for (size_t i = 0; i < depth; i++) g += PB().Tag(7, 3).out;
    for (size_t i = 0; i < depth; i++) g += PB().Tag(7, 4).out;
    return g;
  };
  // The checks after the loop pick cases 0, 4 and 12 by position, so a case inserted before one of
  // them shifts it. The truncated varint is 0x08, the tag of field 1, and 0x80, whose top bit
  // promises a byte that never comes; its length is given because the text is binary.
  struct tc {
    const char* name;
    std::string list;
    bool ok;
  } cases[] = {
      {"unknown fields everywhere, code repeated (last counts)",
       unknowns + PB().Bytes(1, PB().Bytes(1, "old").Raw(unknowns).Bytes(1, "Cn").Bytes(2, item + unknowns).out).out, true},
      {"known field with another wire type", PB().Fixed32(1, 5).Bytes(1, PB().Uint(1, 3).Bytes(1, "cn").out).out, true},
      {"group 10000 deep", deepGroup(10000) + PB().Bytes(1, PB().Bytes(1, "cn").out).out, true},
      {"group 10001 deep", deepGroup(10001), false},
      {"truncated varint", std::string("\x08\x80", 2), false},
      {"field number 0", PB().Uint(0, 1).out, false},
      {"wire type 6", PB().Tag(3, 6).out, false},
      {"wire type 7", PB().Tag(3, 7).out, false},
      {"unmatched group end", PB().Tag(3, 4).out, false},
      {"group ended by another number", PB().Tag(3, 3).Tag(4, 4).out, false},
      {"truncated length", PB().Tag(1, 2).Varint(10).Raw("abc").out, false},
      {"truncated fixed64", PB().Tag(5, 1).Raw("abc").out, false},
      {"malformed entry", PB().Bytes(1, PB().Bytes(1, "cn").Tag(0, 0).out).out, false},
  };
  for (const auto& c : cases) {
    auto ix = indexOf(Kind::Site, c.list);
    EXPECT_EQ(ix.has_value(), c.ok) << c.name << ": " << (ix ? "" : ix.error().Message());
    // Looks at the error only if there is one, so a list accepted by mistake fails the expectation
    // above instead of reading the error of a good result.
    if (!c.ok && !ix) {
      EXPECT_TRUE(errs::Is(ix.error(), ErrUnreadable)) << c.name;
    }
  }
  // The code was sent as "old" and then as "Cn": the last one counts and is stored in lower case,
  // and the unknown fields around the item add nothing to the count.
  auto ix = indexOf(Kind::Site, cases[0].list);
  ASSERT_EQ(ix->Categories.size(), 1u);
  EXPECT_EQ(ix->Categories[0].Name, "cn");
  EXPECT_EQ(ix->Categories[0].Count, 1u);
  // The offset is where the broken field starts, not where the bytes run out. An error inside an
  // entry names the category instead.
  EXPECT_EQ(indexOf(Kind::Site, cases[4].list).error().Message(), "geo: file unreadable: malformed protobuf at byte 0");
  EXPECT_EQ(indexOf(Kind::Site, cases[12].list).error().Message(),
            "geo: file unreadable: malformed protobuf in category 1");
}

// Types 0, 2 and 3 are keyword, root domain and full name; 1 and 7 are unusable whatever their
// value. A dotted IPv4 address is refused as a domain but accepted as a keyword, while a non-ASCII
// name is converted to its xn-- form only as a domain.
TEST(GeoList, DomainItemsNormalise) {
  struct tc {
    int type;
    std::string value;
    const char* norm;  // null: unusable
  } cases[] = {
      {3, "Example.COM.", "example.com"},
      {2, "1.2.3.4", nullptr},
      {0, "1.2.3.4", "1.2.3.4"},
      {3, "bücher.example", "xn--bcher-kva.example"},
      {0, "bücher", nullptr},
      {1, "^a.*$", nullptr},
      {7, "example.com", nullptr},
      {2, "", nullptr},
      {2, ".", nullptr},
      {2, "a..b", nullptr},
      {2, "under_score.example", "under_score.example"},
      {0, "Key-Word_.", "key-word_"},
      {0, "a b", nullptr},
      {2, std::string(254, 'a'), nullptr},
      {3, std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'),
       "253"},
  };
  for (const auto& c : cases) {
    std::string item = geotest::SiteItemBytes({c.type, c.value, {}});
    domain d;
    // Parsing succeeds for all of these, even for type 7 and the empty value; it is normalize that
    // turns an item down.
    ASSERT_TRUE(d.parse(bytesOf(item))) << c.value;
    bool usable = d.normalize();
    EXPECT_EQ(usable, c.norm != nullptr) << c.value;
    if (!usable || !c.norm) continue;
    // "253" stands for an expected length, not a name: three labels of 63, one of 61 and three
    // dots make 253 characters.
    if (std::string_view(c.norm) == "253") {
      EXPECT_EQ(d.norm.size(), 253u);
    } else {
      EXPECT_EQ(d.norm, c.norm);
    }
  }
}

TEST(GeoList, CIDRItems) {
  struct tc {
    std::string addr;
    uint32_t bits;
    bool valid;
    bool v4;
    std::string want;  // raw bytes of the prefix
    uint32_t wantBits;
  } cases[] = {
      {geotest::V6("::ffff:10.0.0.0"), 104, true, true, geotest::V4("10.0.0.0"), 8},
      {geotest::V6("::ffff:10.1.2.3"), 96, true, true, geotest::V4("0.0.0.0"), 0},
      {geotest::V6("::ffff:10.1.2.3"), 95, true, false, geotest::V6("::fffe:0:0"), 95},
      {geotest::V4("10.1.2.3"), 8, true, true, geotest::V4("10.0.0.0"), 8},
      {geotest::V4("10.1.2.3"), 33, false, false, "", 0},
      {std::string(5, '\1'), 8, false, false, "", 0},
      {geotest::V6("2001:db8::1"), 129, false, false, "", 0},
      {geotest::V6("2001:db8:ffff::1"), 33, true, false, geotest::V6("2001:db8:8000::"), 33},
  };
  for (const auto& c : cases) {
    std::string item = geotest::IPItemBytes({c.addr, c.bits});
    cidr p;
    bool valid, wf;
    parseCIDR(bytesOf(item), p, valid, wf);
    // A wrong address length or a prefix that is too long is still sound protobuf, so the item is
    // merely invalid. Only broken encoding, as in the item after the loop, clears both flags.
    EXPECT_TRUE(wf);
    EXPECT_EQ(valid, c.valid) << c.bits;
    if (!valid || !c.valid) continue;
    EXPECT_EQ(p.v4, c.v4);
    // Compares as many bytes as want holds, since an IPv4 prefix uses just the front of the
    // 16-byte array.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.addr.data()), c.want.size()), c.want);
    EXPECT_EQ(p.bits, c.wantBits);
  }
  bool valid, wf;
  cidr p;
  std::string bad = PB().Bytes(1, geotest::V4("1.2.3.4")).Tag(2, 0).out;  // truncated prefix
  parseCIDR(bytesOf(bad), p, valid, wf);
  EXPECT_FALSE(wf);
  EXPECT_FALSE(valid);
}

TEST(GeoIndex, CategoriesCountsAndLimits) {
  // The first "CN" entry has two usable items, a.cn and the keyword, and two skipped ones, the
  // regular expression and the IPv4 address. The later "cn" counts as a duplicate and its b.cn is
  // not added. The empty and the 65-character code are bad, while 64 characters still pass, which
  // leaves three categories.
  std::vector<std::string> entries = {
      geotest::EntryBytes("CN", {geotest::SiteItemBytes({2, "a.cn", {"ADS", "ads", "x"}}),
                                 geotest::SiteItemBytes({0, "kw", {"ads"}}), geotest::SiteItemBytes({1, "re", {}}),
                                 geotest::SiteItemBytes({2, "1.2.3.4", {}})}),
      geotest::EntryBytes("cn", {geotest::SiteItemBytes({2, "b.cn", {}})}),
      geotest::EntryBytes("", {}),
      geotest::EntryBytes(std::string(65, 'x'), {}),
      geotest::EntryBytes(std::string(64, 'y'), {}),
  };
  // Attribute limits: an empty and an over-long name are counted, the 17th
  // field of one item is not.
  std::vector<std::string> many;
  // Twenty attributes: an empty one, one of 33 characters, then a2 to a19. Only the first 16
  // fields are looked at, so two are counted as skipped and a2 to a15 remain, the 14 expected
  // below.
  for (int i = 0; i < 20; i++) many.push_back(i == 0 ? "" : i == 1 ? std::string(33, 'a') : "a" + std::to_string(i));
  entries.push_back(geotest::EntryBytes("attrs", {geotest::SiteItemBytes({2, "x.org", many})}));
  auto ix = indexOf(Kind::Site, geotest::ListOf(entries));
  ASSERT_TRUE(ix) << ix.error().Message();
  EXPECT_EQ(ix->Duplicates, 1u);
  EXPECT_EQ(ix->BadCodes, 2u);
  EXPECT_EQ(ix->SkippedAttrs, 2u);
  ASSERT_EQ(ix->Categories.size(), 3u);
  const Category* cn = ix->Lookup("Cn");
  ASSERT_NE(cn, nullptr);
  EXPECT_EQ(cn->Count, 2u);
  EXPECT_EQ(cn->Words, 1u);
  EXPECT_EQ(cn->Skipped, 2u);
  ASSERT_EQ(cn->Attrs.size(), 2u);
  EXPECT_EQ(cn->Attrs[0].Name, "ads");
  EXPECT_EQ(cn->Attrs[0].Count, 2u);  // once per item despite ADS and ads
  EXPECT_EQ(cn->Attrs[0].Words, 1u);
  EXPECT_EQ(ix->Cost("CN", ""), ix->Cost("cn", ""));
  // Codes and attributes are found whatever their case, and the cost is the number of items that
  // carry the attribute.
  EXPECT_EQ(ix->Cost("cn", "Ads"), std::optional<uint64_t>(2));
  EXPECT_EQ(ix->Words("cn", "ads"), 1u);
  EXPECT_FALSE(ix->Has("cn", "nope"));
  EXPECT_EQ(ix->Lookup("attrs")->Attrs.size(), 14u);

  // A length of 40 is out of range for an IPv4 address, so one of the two items is skipped.
  auto ipix = indexOf(Kind::IP, geotest::IPList({{"US", {{geotest::V4("1.0.0.0"), 8}, {geotest::V4("1.0.0.0"), 40}}}}));
  ASSERT_TRUE(ipix);
  EXPECT_EQ(ipix->Categories[0].Count, 1u);
  EXPECT_EQ(ipix->Categories[0].Skipped, 1u);
  // IP categories have no attributes, so asking for one gives no cost at all rather than zero.
  EXPECT_FALSE(ipix->Cost("us", "ads"));
  EXPECT_EQ(ipix->Cost("US", ""), std::optional<uint64_t>(1));

  // 16,385 entries are too many even when all but one repeat a code.
  std::vector<std::string> dup(MaxCategories, geotest::EntryBytes("cn", {}));
  EXPECT_TRUE(indexOf(Kind::Site, geotest::ListOf(dup)));
  dup.push_back(dup[0]);
  auto over = indexOf(Kind::Site, geotest::ListOf(dup));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "geo: file unreadable: more than 16384 categories");
}

TEST(GeoIndex, AttributeBounds) {
  // 1,024 distinct attributes per category, 65,536 pairs per file.
  std::vector<std::string> items;
  // Each item brings a new attribute name, so 1,100 names meet the limit of 1,024 and 76 are left
  // over.
  for (int i = 0; i < 1100; i++) items.push_back(geotest::SiteItemBytes({2, "x.org", {"a" + std::to_string(i)}}));
  std::vector<std::string> entries{geotest::EntryBytes("one", items)};
  auto ix = indexOf(Kind::Site, geotest::ListOf(entries));
  ASSERT_TRUE(ix);
  EXPECT_EQ(ix->Lookup("one")->Attrs.size(), 1024u);
  EXPECT_EQ(ix->SkippedAttrs, 76u);
  // From here on each added category fills its own limit exactly and skips nothing by itself.
  // "one" and c1 to c63 use up 64 times 1,024, the 65,536 pairs of the file, before c64 is
  // reached.
  items.resize(1024);
  for (int c = 1; c < 65; c++) entries.push_back(geotest::EntryBytes("c" + std::to_string(c), items));
  ix = indexOf(Kind::Site, geotest::ListOf(entries));
  ASSERT_TRUE(ix);
  // 65 categories of 1,024 attributes: the last one gets none.
  EXPECT_EQ(ix->Lookup("c64")->Attrs.size(), 0u);
  EXPECT_EQ(ix->SkippedAttrs, 76u + 1024u);
}

TEST(GeoFile, IrregularAndOversizedFilesFailAtOnce) {
  tempDir d;
  std::string fifo = d.file("fifo"), dir = d.file("dir"), big = d.file("big"), empty = d.file("empty");
  // Opening a FIFO for reading normally waits for a writer, and there is none here; the time limit
  // below would catch a mapFile that waits.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir);
  { std::ofstream(empty).flush(); }
  int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, MaxFileSize + 1), 0);  // sparse: costs nothing
  ::close(fd);
  struct tc {
    std::string path;
    const char* text;
    Error is;
  } cases[] = {
      {fifo, "geo: file unreadable: a FIFO", ErrUnreadable},
      {dir, "geo: file unreadable: a directory", ErrUnreadable},
      {big, "geo: file larger than 256 MiB", ErrTooLarge},
  };
  for (const auto& c : cases) {
    auto m = within(std::chrono::seconds(20), [&] { return mapFile(c.path); });
    ASSERT_FALSE(m) << c.path;
    EXPECT_EQ(m.error().Message(), c.text);
    EXPECT_TRUE(errs::Is(m.error(), c.is));
  }
  // A system call's failure keeps its own code and is not turned into ErrUnreadable.
  auto m = mapFile(d.file("missing"));
  ASSERT_FALSE(m);
  EXPECT_TRUE(errs::Is(m.error(), std::errc::no_such_file_or_directory));
  // Mapping an empty file succeeds; it is buildIndex that refuses it.
  auto e = mapFile(empty);
  ASSERT_TRUE(e);
  EXPECT_EQ(buildIndex(nullptr, Kind::Site, *e).error().Message(), "geo: file unreadable: empty");

  // Exactly 256 MiB maps; its zeros are no list.
  ASSERT_EQ(truncate(big.c_str(), MaxFileSize), 0);
  auto full = within(std::chrono::seconds(20), [&] { return mapFile(big); });
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size, MaxFileSize);
  // A zero byte reads as a tag with field number 0, which the reader refuses.
  auto ix = buildIndex(nullptr, Kind::Site, *full);
  ASSERT_FALSE(ix);
  EXPECT_TRUE(errs::Is(ix.error(), ErrUnreadable));
}

TEST(GeoFile, TruncatedUnderTheViewIsAnError) {
  // A crash handler installed after an earlier guarded read: the guard goes
  // in front of it again.
  safe::InstallCrashHandler();
  tempDir d;
  std::string path = d.file("geosite.dat");
  std::string list = geotest::SiteList(geotest::RandomSites(7, 4 << 20, 64));
  geotest::WriteFile(path, list);
  auto m = mapFile(path);
  ASSERT_TRUE(m);
  // The intact file has to build first, so that the failure further down can only come from the
  // truncation.
  auto whole = buildIndex(nullptr, Kind::Site, *m);
  ASSERT_TRUE(whole) << whole.error().Message();
  // Cut at a page: the rest of the view then faults.
  ASSERT_EQ(truncate(path.c_str(), off_t(list.size() / 2) & ~off_t(4095)), 0);
  auto ix = buildIndex(nullptr, Kind::Site, *m);
  ASSERT_FALSE(ix);
  EXPECT_TRUE(errs::Is(ix.error(), ErrUnreadable));
  // The guard lets the reader run on over zero pages, which it takes for a malformed list, and
  // then reports the fault in place of that error. The text after this part holds the byte offset,
  // hence the search and not a comparison.
  EXPECT_NE(ix.error().Message().find("geo: file unreadable: reading the file failed: memory fault"), std::string::npos)
      << ix.error().Message();
  // The handler has put zero pages over the tail of this view, so it no longer shows the file;
  // what follows needs a new one.
  m->close();
  // The process lives on, and a fault outside any guard is no business of
  // ours: a fresh view of the shorter file reads (as a malformed list).
  auto again = mapFile(path);
  ASSERT_TRUE(again);
  EXPECT_FALSE(buildIndex(nullptr, Kind::Site, *again));
}

TEST(GeoIndex, DigestAndCancel) {
  tempDir d;
  std::string path = d.file("geoip.dat");
  std::string list = geotest::IPList(geotest::RandomIPs(3, 64 << 10, 5));
  geotest::WriteFile(path, list);
  auto m = mapFile(path);
  ASSERT_TRUE(m);
  auto ix = buildIndex(nullptr, Kind::IP, *m);
  ASSERT_TRUE(ix);
  std::array<uint8_t, 32> want;
  // Hashes the bytes in memory, so the digest taken through the mapped view is checked against an
  // independent copy of the data.
  ASSERT_FALSE(hashInto(nullptr, bytesOf(list), want));
  EXPECT_EQ(ix->SHA256, want);
  EXPECT_EQ(ix->Size, int64_t(list.size()));
  EXPECT_EQ(ix->Categories.size(), 5u);
  Error stop = errs::New("context canceled");
  // The error of the cancel check comes back unchanged, not wrapped as an unreadable file, so
  // callers can tell the two apart.
  auto c = buildIndex([&] { return stop; }, Kind::IP, *m);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), stop);
}

// The brute-force truth for one name over a category's usable items.
struct siteItemTruth {
  int32_t typ;
  std::string name;
};

// Filters with the same parse, normalize and hasAttr calls as compileSite, so a mistake in those
// would not show up here. Names are copied because item and d end with each round.
std::vector<siteItemTruth> usableItems(const std::vector<geotest::SiteItem>& items, std::string_view attr) {
  std::vector<siteItemTruth> out;
  for (const auto& it : items) {
    std::string item = geotest::SiteItemBytes(it);
    domain d;
    if (!d.parse(bytesOf(item)) || !d.normalize()) continue;
    if (!attr.empty() && !d.hasAttr(attr)) continue;
    out.push_back({d.typ, std::string(d.norm)});
  }
  return out;
}

bool siteTruth(const std::vector<siteItemTruth>& items, std::string_view name) {
  for (const auto& it : items) {
    std::string_view v = it.name;
    if (it.typ == typePlain && name.find(v) != std::string_view::npos) return true;
    if (it.typ == typeFull && name == v) return true;
    // A root domain covers itself and whatever ends in a dot plus its name. For root.example the
    // character before the suffix is a dot in a.root.example but an x in xroot.example, which must
    // not match.
    if (it.typ == typeRootDomain &&
        (name == v || (name.size() > v.size() && name.ends_with(v) && name[name.size() - v.size() - 1] == '.')))
      return true;
  }
  return false;
}

TEST(GeoMatcher, SiteAgainstBruteForce) {
  // both.example is listed as full and as root, which the compiled index has to merge without
  // losing either meaning. le.example is there for ample.example, which ends in it but not at a
  // dot.
  std::vector<geotest::SiteItem> items = {
      {2, "root.example", {"Ads"}}, {3, "full.example", {}},   {3, "both.example", {}},
      {2, "both.example", {}},      {0, "kw", {"ADS"}},        {2, "le.example", {}},
      {3, "Mixed.Example.", {}},    {1, "regex.example", {}},
  };
  auto random = geotest::RandomSites(11, 40 << 10, 1)[0].Items;
  items.insert(items.end(), random.begin(), random.end());
  std::string entry = geotest::EntryBytes("x", [&] {
    std::vector<std::string> v;
    for (const auto& i : items) v.push_back(geotest::SiteItemBytes(i));
    return v;
  }());
  std::vector<std::string> names = {"root.example", "a.b.root.example", "xroot.example", "example", "full.example",
                                    "a.full.example", "both.example", "a.both.example", "a-kw-b.org", "k.w.org",
                                    "ample.example", "mixed.example", "regex.example", "ads.example", "sub.le.example"};
  std::mt19937 r(5);
  for (const auto& it : random) {
    names.push_back(it.Value);
    names.push_back("p." + it.Value);
    names.push_back("p" + it.Value);
    // The parent domain. Without a dot, find gives npos, adding one wraps to 0, and the whole
    // value is used again.
    names.push_back(it.Value.substr(it.Value.find('.') + 1));
    if (names.size() % 7 == 0) names.push_back(it.Value.substr(r() % it.Value.size()));
  }
  for (std::string attr : {"", "ads", "ADS", "cn", "none"}) {
    // The hint only sizes the first reservation, so a wrong one changes no result.
    auto m = compileSite(nullptr, bytesOf(entry), attr, 10);
    ASSERT_TRUE(m);
    auto truth = usableItems(items, attr);
    // Count is taken before duplicates merge, so both.example counts twice in both numbers.
    EXPECT_EQ((*m)->Count(), truth.size());
    for (const auto& n : names) EXPECT_EQ((*m)->MatchName(n), siteTruth(truth, n)) << attr << " " << n;
  }
  // The only item is a regular expression, which is unusable: the category compiles, stays empty
  // and matches nothing.
  auto empty = compileSite(nullptr, bytesOf(geotest::EntryBytes("e", {geotest::SiteItemBytes({1, "x", {}})})), "", 0);
  EXPECT_FALSE((*empty)->MatchName("x"));
  EXPECT_EQ((*empty)->Count(), 0u);
}

struct prefixTruth {
  bool v4;
  std::array<uint8_t, 16> addr;
  uint32_t bits;
};

// Expects a valid address; the caller tests that first. A mapped IPv6 address is compared as IPv4.
bool ipTruth(const std::vector<prefixTruth>& ps, const wire::IP& ip) {
  wire::IP a = ip.Unmap();
  for (const auto& p : ps) {
    if (p.v4 != a.Is4()) continue;
    auto b = a.As16();
    std::array<uint8_t, 4> four = a.As4();
    const uint8_t* x = p.v4 ? four.data() : b.data();
    bool in = true;
    // Compares bit by bit from the top: bit 9 is mask 0x40 of byte 1. With length 0 the loop does
    // not run, so the prefix covers its whole family.
    for (uint32_t i = 0; i < p.bits && in; i++)
      in = ((x[i / 8] ^ p.addr[i / 8]) & (0x80 >> (i % 8))) == 0;
    if (in) return true;
  }
  return false;
}

wire::IP ipFrom(bool v4, const std::array<uint8_t, 16>& b) {
  if (v4) return wire::IP::V4({b[0], b[1], b[2], b[3]});
  return wire::IP::V6(b);
}

TEST(GeoMatcher, AddressesAgainstBruteForce) {
  auto items = geotest::RandomIPs(9, 30 << 10, 1)[0].Items;
  // Adjacent and overlapping ranges, the top of both spaces.
  items.push_back({geotest::V4("10.0.0.0"), 8});
  items.push_back({geotest::V4("11.0.0.0"), 8});
  items.push_back({geotest::V4("10.20.0.0"), 16});
  // The last address of the space has no successor, so merging must not add one to it; the /128
  // below does the same for IPv6.
  items.push_back({geotest::V4("255.255.255.255"), 32});
  items.push_back({geotest::V4("255.255.255.0"), 24});
  items.push_back({geotest::V6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), 128});
  items.push_back({geotest::V6("::ffff:192.168.0.0"), 112});
  std::vector<std::string> enc;
  std::vector<prefixTruth> truth;
  for (const auto& it : items) {
    enc.push_back(geotest::IPItemBytes(it));
    cidr p;
    bool valid, wf;
    parseCIDR(bytesOf(enc.back()), p, valid, wf);
    if (valid) truth.push_back({p.v4, p.addr, p.bits});
  }
  auto m = compileIP(nullptr, bytesOf(geotest::EntryBytes("x", enc)));
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Count(), truth.size());
  std::vector<wire::IP> probes = {*wire::IP::Parse("::ffff:10.1.2.3"), *wire::IP::Parse("12.0.0.0"),
                                  *wire::IP::Parse("9.255.255.255"), *wire::IP::Parse("192.168.3.4"),
                                  *wire::IP::Parse("255.255.254.255"), *wire::IP::Parse("::"), wire::IP()};
  std::mt19937_64 r(1);
  for (const auto& p : truth) {
    // Each prefix's first and last address and their neighbours.
    std::array<uint8_t, 16> lo = p.addr, hi = p.addr;
    size_t width = p.v4 ? 32 : 128;
    for (size_t i = p.bits; i < width; i++) hi[i / 8] |= uint8_t(0x80 >> (i % 8));
    auto step = [&](std::array<uint8_t, 16> b, int d) {
      for (int i = int(width / 8) - 1; i >= 0; i--) {
        b[i] = uint8_t(b[i] + d);
        if ((d > 0 && b[i] != 0) || (d < 0 && b[i] != 0xff)) break;
      }
      return b;
    };
    for (auto b : {lo, hi, step(lo, -1), step(hi, 1)}) probes.push_back(ipFrom(p.v4, b));
  }
  for (int i = 0; i < 2000; i++) {
    std::array<uint8_t, 16> b;
    for (auto& c : b) c = uint8_t(r());
    probes.push_back(ipFrom(i % 2 == 0, b));
  }
  for (const auto& a : probes) EXPECT_EQ((*m)->MatchAddr(a), a.IsValid() && ipTruth(truth, a)) << a.String();
  EXPECT_TRUE((*m)->MatchAddr(*wire::IP::Parse("::ffff:10.1.2.3")));
  // 10/8, 11/8 and the 10.20/16 inside merge into one range.
  bool merged = false;
  for (const auto& rg : (*m)->V4()) merged |= rg.lo <= 0x0a000000 && rg.hi >= 0x0bffffff;
  EXPECT_TRUE(merged);
  // Neighbouring ranges must leave a gap of at least one address, or they should have been joined.
  // The sum is done in 64 bits so that it cannot wrap.
  for (size_t i = 1; i < (*m)->V4().size(); i++) EXPECT_GT((*m)->V4()[i].lo, uint64_t((*m)->V4()[i - 1].hi) + 1);

  // The whole spaces.
  auto all = compileIP(nullptr, bytesOf(geotest::EntryBytes(
                                    "all", {geotest::IPItemBytes({geotest::V4("1.2.3.4"), 24}),
                                            geotest::IPItemBytes({geotest::V4("0.0.0.0"), 0}),
                                            geotest::IPItemBytes({geotest::V6("::"), 0}),
                                            geotest::IPItemBytes({geotest::V6("2001:db8::"), 32})})));
  ASSERT_TRUE(all);
  // The /0 swallows the narrower prefix whichever of them came first.
  EXPECT_EQ((*all)->V4().size(), 1u);
  EXPECT_EQ((*all)->V6().size(), 1u);
  for (const char* a : {"0.0.0.0", "255.255.255.255", "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"})
    EXPECT_TRUE((*all)->MatchAddr(*wire::IP::Parse(a))) << a;
}

}  // namespace
}  // namespace vrx::geo
