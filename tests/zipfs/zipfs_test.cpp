/*
 * Builds zip archives in memory and checks them at three levels: parsing entries and their times,
 * opening and seeking files, and serving them over HTTP in process. The writer's bytes go through
 * bytes_reader into Archive::open or OpenZipFSReader, and FileServer wraps the resulting file
 * system. An opened file is either an inflatedFile held in memory or a zipSeek that streams,
 * depending on its size and the cache limits, and some tests run the same steps on both and
 * require equal answers. Damaged archives are made by changing finished bytes, so the writer still
 * succeeds and the reader has to notice.
 */
#include "zipfs/zipfs.h"

#include <gtest/gtest.h>

#include <thread>

#include "signer/zip_writer.h"
#include "zipfs/archive.h"
#include "zipfs/file_server.h"
#include "zipfs_test_support.h"

namespace zipfs {
namespace {

using testing::noise;

using signer::ZipItem;

// If the writer fails, the test is marked as failed and an empty archive is returned, so the
// caller meets an open error instead of dereferencing a missing value.
std::shared_ptr<const std::string> zip_of(const std::vector<ZipItem>& items) {
  auto bytes = signer::zipFiles(items);
  EXPECT_TRUE(bytes) << bytes.error().text();
  return std::make_shared<const std::string>(bytes ? *bytes : std::string());
}

// Uses the default cache limits. It returns null after recording a failure, which is why the
// callers assert on the result before using it.
std::shared_ptr<zipFS> fs_of(const std::vector<ZipItem>& items) {
  auto fs = OpenZipFSReader("test.zip", bytes_reader(zip_of(items)));
  EXPECT_TRUE(fs) << fs.error().text();
  return fs ? *fs : nullptr;
}

// One Read may return less than asked, so this goes on until a count of zero marks the end. An
// error also ends the loop, is recorded as a failure, and gives back what was read so far.
std::string read_all(File& f) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = f.Read(buf, sizeof buf);
    EXPECT_TRUE(n) << n.error().text();
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// The result points into the archive's own list, so the archive must outlive it. It is null when
// no entry has exactly this name.
const Entry* entry_named(const Archive& a, std::string_view name) {
  for (const auto& e : a.entries())
    if (e.name == name) return &e;
  return nullptr;
}

// Low byte first, as zip fields are stored: 0x5821 becomes the bytes 21 58. The two wider
// functions put the lower half first in the same way.
std::string le16(uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) { return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16)); }
std::string le64(uint64_t v) { return le32(static_cast<uint32_t>(v)) + le32(static_cast<uint32_t>(v >> 32)); }

TEST(DosTime, ReadAsUtcWithCarry) {
  // A DOS date holds the year since 1980, the month and the day in 7, 4 and 5 bits; a DOS time
  // holds hour, minute and half the seconds in 5, 6 and 5 bits. So 44, 3, 7 is 2024-03-07, and a
  // seconds field of 10 means 20.
  struct Case {
    uint16_t date, time;
    int64_t want;
    const char* what;
  } cases[] = {
      {(44 << 9) | (3 << 5) | 7, (13 << 11) | (5 << 5) | 10, 1709816720, "2024-03-07 13:05:20"},
      {(0 << 9) | (1 << 5) | 1, 0, 315532800, "1980-01-01"},
      {0, 0, 312768000, "zero fields: 1979-11-30"},
      {(43 << 9) | (2 << 5) | 30, 0, 1677715200, "2023-02-30 carries to 2023-03-02"},
  };
  // Values out of range carry over instead of failing: month 0 of 1980 is December 1979, and day 0
  // of that is the last day of November.
  for (const auto& c : cases) EXPECT_EQ(dos_time_to_unix(c.date, c.time), c.want) << c.what;
}

TEST(Archive, EntryTimesFromExtraFieldsElseDosTime) {
  constexpr uint32_t kT = 1700000000;  // 2023-11-14 22:13:20 UTC
  // NTFS: reserved, then attribute 1 of 24 bytes: mtime, atime, ctime in 100 ns since 1601.
  uint64_t ticks = (uint64_t(kT) + 11644473600ULL) * 10000000ULL;
  // 11644473600 is the number of seconds from 1601 to 1970. Only the first of the three 8-byte
  // times is set, so taking one of the others would give a wrong result.
  std::string ntfs = le32(0) + le16(1) + le16(24) + le64(ticks) + le64(0) + le64(0);
  // The access time comes first and is left at zero; the modification time after it is the one
  // that must be used.
  std::string unix_field = le32(0) + le32(kT + 1);
  // The DOS fields hold one moment and the extra fields kT, kT + 1 and kT + 2, so each result
  // shows its source. 1000000000 falls on an even second, which a DOS time can hold exactly.
  auto [date, time] = signer::dosDateTime(1000000000);
  std::vector<ZipItem> items = {
      {.name = "ut.txt", .data = "u", .dos_date = date, .dos_time = time, .unix_mtime = kT + 2},
      {.name = "ntfs.txt", .data = "n", .dos_date = date, .dos_time = time, .extra = {{0x000a, ntfs}}},
      {.name = "unix.txt", .data = "x", .dos_date = date, .dos_time = time, .extra = {{0x000d, unix_field}}},
      {.name = "dos.txt", .data = "d", .dos_date = date, .dos_time = time},
  };
  auto archive = Archive::open(bytes_reader(zip_of(items)));
  ASSERT_TRUE(archive) << archive.error().text();
  struct Want {
    const char* name;
    int64_t modified;
  } wants[] = {{"ut.txt", kT + 2}, {"ntfs.txt", kT}, {"unix.txt", kT + 1}, {"dos.txt", 1000000000}};
  for (const auto& w : wants) {
    const Entry* e = entry_named(**archive, w.name);
    ASSERT_NE(e, nullptr) << w.name;
    EXPECT_EQ(e->modified, w.modified) << w.name;
    // The DOS value stays available even where an extra field decides modified.
    EXPECT_EQ(e->dos_modified, 1000000000) << w.name;
  }
}

TEST(Archive, InflatesStoredAndDeflatedEntries) {
  std::string text(10000, 'z');
  // A changing letter at each seventh place breaks up the run, so deflate has more to encode than
  // one long repeat.
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  auto archive = Archive::open(bytes_reader(zip_of({{.name = "s", .data = text, .deflate = false},
                                                     {.name = "d", .data = text, .deflate = true},
                                                     {.name = "empty", .data = ""}})));
  ASSERT_TRUE(archive) << archive.error().text();
  for (const char* name : {"s", "d"}) {
    auto got = read_entry(**archive, *entry_named(**archive, name));
    ASSERT_TRUE(got) << name << ": " << got.error().text();
    EXPECT_EQ(*got, text) << name;
  }
  // An entry without content must read as an empty string and not as data cut short.
  auto empty = read_entry(**archive, *entry_named(**archive, "empty"));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(*empty, "");
}

TEST(Archive, RefusesDamage) {
  std::string body = "stored entry body, long enough to damage";
  auto good = signer::zipFiles({{.name = "a.txt", .data = body, .deflate = false},
                                {.name = "b.txt", .data = std::string(5000, 'q'), .deflate = true}});
  ASSERT_TRUE(good);

  std::string bad_crc = *good;
  // The entry is stored, so its text stands in the archive as it is and can be found there.
  // Flipping one bit leaves the archive able to open, as the checksum is compared when the entry
  // is read.
  bad_crc[bad_crc.find(body) + 3] ^= 0x20;
  auto a = Archive::open(bytes_reader(std::make_shared<const std::string>(bad_crc)));
  ASSERT_TRUE(a) << a.error().text();
  auto r = read_entry(**a, *entry_named(**a, "a.txt"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kErrChecksum);

  // Deflated data cut short: the central directory still claims its sizes.
  const Entry* b = entry_named(**a, "b.txt");
  // Flipping a bit moved nothing, so the offset and size taken from the first archive also hold
  // for the good bytes.
  std::string cut = *good;
  // The data follows the local header, which is 30 bytes and then the name; an extra field would
  // push it further.
  size_t data_at = b->header_offset + 30 + b->name.size();
  // Equal length keeps all later offsets right, so the archive still opens. Zeros cannot be
  // inflated: they start a stored block of length 0 whose check value would have to be 0xffff.
  cut.replace(data_at, b->compressed_size, std::string(b->compressed_size, '\0'));
  auto c = Archive::open(bytes_reader(std::make_shared<const std::string>(cut)));
  ASSERT_TRUE(c);
  EXPECT_FALSE(read_entry(**c, *entry_named(**c, "b.txt")));

  // The last case loses 10 bytes from the end record, which takes at least 22 and is where reading
  // a zip begins.
  for (std::string junk : {std::string(), std::string("not a zip at all"), good->substr(0, good->size() - 10)}) {
    auto bad = Archive::open(bytes_reader(std::make_shared<const std::string>(junk)));
    ASSERT_FALSE(bad) << junk.size();
    EXPECT_EQ(bad.error().text(), kErrFormat);
  }
}

class ZipFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Folder c has an entry of its own, while a and a/deep exist only through the files below
    // them; both kinds must behave alike.
    fs = fs_of({{.name = "index.html", .data = "<p>root</p>"},
                {.name = "a/x.js", .data = "x()"},
                {.name = "a/y.css", .data = "y{}"},
                {.name = "a/deep/z.txt", .data = "z"},
                {.name = "b.txt", .data = "0123456789"},
                {.name = "c/", .data = ""},
                {.name = "c/only.txt", .data = "c"}});
    ASSERT_TRUE(fs);
  }
  std::shared_ptr<zipFS> fs;
};

TEST_F(ZipFSTest, PathsAreCleanedAndCaseSensitive) {
  auto f = fs->Open("/a/../index.html");
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(read_all(**f), "<p>root</p>");

  // These miss by letter case, by name inside a real folder, by name at the top, and by being only
  // the beginning of a/x.js, which a look-up by prefix must not accept.
  for (const char* missing : {"/INDEX.HTML", "/a/nothing", "/zzz", "/a/x"}) {
    auto m = fs->Open(missing);
    ASSERT_FALSE(m) << missing;
    EXPECT_TRUE(IsNotExist(m.error())) << missing << ": " << m.error().text();
  }
  // A relative path is refused with its own message, although the same name with a leading slash
  // exists.
  auto rel = fs->Stat("a/x.js");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().text(), "stat: not an absolute path: a/x.js");
  EXPECT_EQ(fs->String(), "zip(test.zip)");
}

TEST_F(ZipFSTest, FoldersExistThroughTheirEntries) {
  // The root has no entry at all and still counts as a folder, and a trailing slash makes no
  // difference.
  for (const char* dir : {"/a", "/a/", "/a/deep", "/c", "/"}) {
    auto st = fs->Stat(dir);
    ASSERT_TRUE(st) << dir << ": " << st.error().text();
    EXPECT_TRUE(st->IsDir()) << dir;
    // Folders can be read and searched and files (0444 below) can be read; neither has a write
    // bit.
    EXPECT_EQ(st->Mode(), kModeDir | 0555) << dir;
    EXPECT_EQ(st->Size(), 0u);
  }
  auto open = fs->Open("/a");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().text(), "Open: /a is a directory");

  auto file = fs->Stat("/b.txt");
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->IsDir());
  EXPECT_EQ(file->Mode(), 0444u);
  EXPECT_EQ(file->Size(), 10u);
  EXPECT_EQ(file->Name(), "b.txt");
  // 0x5821 is 44 * 512 + 1 * 32 + 1, or 2024-01-01. The items give no date, so this is what the
  // writer puts in by default.
  EXPECT_EQ(file->ModTime(), dos_time_to_unix(0x5821, 0));
}

TEST_F(ZipFSTest, ReadDirListsEachChildOnce) {
  // A slash is added to folder names, so one comparison checks names, kinds and order together.
  auto names = [&](const char* dir) {
    std::vector<std::string> out;
    auto list = fs->ReadDir(dir);
    EXPECT_TRUE(list) << dir << ": " << list.error().text();
    if (list)
      for (const auto& c : *list) out.push_back(c.Name() + (c.IsDir() ? "/" : ""));
    return out;
  };
  // Three files lie below a, at two depths, and it is still listed once. So is c, which has both
  // its own entry and a file.
  EXPECT_EQ(names("/"), (std::vector<std::string>{"a/", "b.txt", "c/", "index.html"}));
  EXPECT_EQ(names("/a"), (std::vector<std::string>{"deep/", "x.js", "y.css"}));
  // The entry "c/" is the folder itself and must not appear as its own child.
  EXPECT_EQ(names("/c"), (std::vector<std::string>{"only.txt"}));

  auto onfile = fs->ReadDir("/b.txt");
  ASSERT_FALSE(onfile);
  EXPECT_EQ(onfile.error().text(), "ReadDir: /b.txt is not a directory");
}

TEST_F(ZipFSTest, CachedFilesAreIndependentReaders) {
  auto one = fs->Open("/b.txt");
  auto two = fs->Open("/b.txt");
  ASSERT_TRUE(one && two);
  // Moving one reader must leave the other at the start: the first now reads '4', the second still
  // '0'.
  ASSERT_TRUE((*one)->Seek(4, Whence::kStart));
  char c = 0;
  ASSERT_EQ(*(*one)->Read(&c, 1), 1u);
  EXPECT_EQ(c, '4');
  ASSERT_EQ(*(*two)->Read(&c, 1), 1u);
  EXPECT_EQ(c, '0');

  // A cast to a reference throws if the file is of another kind, so this also requires b.txt to be
  // held in memory.
  auto& f = dynamic_cast<inflatedFile&>(**one);
  // Of 10 bytes, -2 from the end is position 8, which leaves 2. One step further is 9, and 20 back
  // from there would lie before the start, so that seek is refused.
  EXPECT_EQ(*f.Seek(-2, Whence::kEnd), 8);
  EXPECT_EQ(f.Len(), 2);
  EXPECT_EQ(*f.Seek(1, Whence::kCurrent), 9);
  auto neg = f.Seek(-20, Whence::kCurrent);
  ASSERT_FALSE(neg);
  char buf[3];
  // ReadAt takes a length and then an offset of its own: three bytes from position 1.
  ASSERT_EQ(*f.ReadAt(buf, 3, 1), 3u);
  EXPECT_EQ(std::string(buf, 3), "123");
}

TEST_F(ZipFSTest, ConcurrentOpensShareOneContent) {
  std::vector<std::thread> threads;
  // The first opens race while nothing is cached yet, and later ones can meet the cached copy. In
  // both cases each reader must get the whole text from its beginning.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        auto f = fs->Open("/a/x.js");
        ASSERT_TRUE(f);
        EXPECT_EQ(read_all(**f), "x()");
      }
    });
  for (auto& t : threads) t.join();
}

// Limits under which nothing is held in memory: every entry streams.
constexpr CacheLimits kStreamAll{0, 0};
// Limits under which everything up to maxInflateSize is held.
constexpr CacheLimits kCacheAll{uint64_t{1} << 40, 0};

TEST(ZipFS, LargeEntriesStreamAndSeekAnywhere) {
  // The two sides of the limit: exactly maxInflateSize is still held in memory, and one byte more
  // is streamed.
  std::string exact = noise(maxInflateSize);
  std::string over(maxInflateSize + 1, 'o');
  // Two marks in a run of equal letters make a wrong position visible: X at index 5 and Y one
  // before the last byte.
  over[5] = 'X';
  over[over.size() - 2] = 'Y';
  auto fs = fs_of({{.name = "exact.bin", .data = exact, .deflate = false}, {.name = "over.bin", .data = over}});
  ASSERT_TRUE(fs);

  auto small = fs->Open("/exact.bin");
  ASSERT_TRUE(small) << small.error().text();
  EXPECT_NE(dynamic_cast<inflatedFile*>(small->get()), nullptr);
  EXPECT_TRUE((*small)->Seek(1000, Whence::kStart));

  auto big = fs->Open("/over.bin");
  ASSERT_TRUE(big) << big.error().text();
  ASSERT_NE(dynamic_cast<zipSeek*>(big->get()), nullptr);
  File& f = **big;
  // Makes a single Read and cuts the result to what arrived, so the checks below also expect one
  // call to fill the buffer unless the end comes first.
  auto read = [&f](size_t n) {
    std::string out(n, '\0');
    auto got = f.Read(out.data(), n);
    EXPECT_TRUE(got) << got.error().text();
    out.resize(got ? *got : 0);
    return out;
  };
  EXPECT_EQ(read(8), over.substr(0, 8));
  EXPECT_EQ(*f.Seek(3, Whence::kStart), 3);  // back: opened afresh
  // Positions 3 to 6 hold o, o, X and o.
  EXPECT_EQ(read(4), "ooXo");
  EXPECT_EQ(*f.Seek(-3, Whence::kEnd), static_cast<int64_t>(over.size() - 3));
  // Only three bytes are left, so a request for 8 gives three and the next one gives none.
  EXPECT_EQ(read(8), "oYo");
  EXPECT_EQ(read(8), "");
  // The reads stopped at the end, so four back is size - 4. The two bytes read there both lie
  // before Y.
  EXPECT_EQ(*f.Seek(-4, Whence::kCurrent), static_cast<int64_t>(over.size() - 4));
  EXPECT_EQ(read(2), "oo");
  // A position past the end is accepted; reading there just gives nothing.
  EXPECT_EQ(*f.Seek(10, Whence::kEnd), static_cast<int64_t>(over.size() + 10));
  EXPECT_EQ(read(8), "");
  auto negative = f.Seek(-1, Whence::kStart);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().text(), "zip: negative position in Seek of over.bin");
  // The refused seek must not spoil the file: it can still go back and be read in full.
  ASSERT_TRUE(f.Seek(0, Whence::kStart));
  EXPECT_EQ(read_all(f), over);
}

// A streamed file answers every seek and read as the inflated one does.
TEST(ZipFS, StreamedFilesSeekAsInflatedOnes) {
  // The steps run in turn on one open file, so the relative ones depend on where the last read
  // stopped. After the single byte at the end is read, -100000 from the current position goes from
  // 120000 to 20000.
  struct Step {
    int64_t offset;
    Whence whence;
    size_t read;
  } steps[] = {
      {0, Whence::kStart, 10},     {5, Whence::kCurrent, 3},   {70000, Whence::kStart, 40000},
      {100, Whence::kStart, 1},    {-1, Whence::kEnd, 5},      {-100000, Whence::kCurrent, 65536},
      {0, Whence::kCurrent, 0},    {7, Whence::kEnd, 5},       {-120000, Whence::kEnd, 200000},
      {99999, Whence::kStart, 2},  {0, Whence::kStart, 150000},
  };
  std::string text = noise(120000, 7);
  for (size_t i = 0; i < text.size(); i += 3) text[i] = 'a';  // deflates somewhat
  for (bool deflate : {false, true}) {
    auto zip = zip_of({{.name = "t.bin", .data = text, .deflate = deflate}});
    // Both file systems read the same archive bytes, so only the limits can make a difference.
    auto streamed = OpenZipFSReader("s", bytes_reader(zip), kStreamAll);
    auto cached = OpenZipFSReader("c", bytes_reader(zip), kCacheAll);
    ASSERT_TRUE(streamed && cached);
    auto s = (*streamed)->Open("/t.bin");
    auto c = (*cached)->Open("/t.bin");
    ASSERT_TRUE(s && c);
    ASSERT_NE(dynamic_cast<zipSeek*>(s->get()), nullptr);
    ASSERT_NE(dynamic_cast<inflatedFile*>(c->get()), nullptr);
    for (size_t i = 0; i < std::size(steps); ++i) {
      const auto& st = steps[i];
      auto sp = (*s)->Seek(st.offset, st.whence), cp = (*c)->Seek(st.offset, st.whence);
      ASSERT_TRUE(sp && cp) << "deflate " << deflate << " step " << i;
      EXPECT_EQ(*sp, *cp) << "deflate " << deflate << " step " << i;
      std::string sb(st.read, '\0'), cb(st.read, '\0');
      size_t sn = 0, cn = 0;
      // The two kinds may split a read in different ways, so each is read until it has enough or
      // ends, and only the collected bytes are compared.
      while (sn < st.read) {
        auto got = (*s)->Read(sb.data() + sn, st.read - sn);
        ASSERT_TRUE(got) << got.error().text();
        if (*got == 0) break;
        sn += *got;
      }
      while (cn < st.read) {
        auto got = (*c)->Read(cb.data() + cn, st.read - cn);
        ASSERT_TRUE(got);
        if (*got == 0) break;
        cn += *got;
      }
      EXPECT_EQ(sb.substr(0, sn), cb.substr(0, cn)) << "deflate " << deflate << " step " << i;
    }
  }
}

TEST(ZipFS, DamagedEntryFailsToOpenAndIsNotCached) {
  std::string body = "damaged content here";
  auto bytes = signer::zipFiles({{.name = "bad.txt", .data = body, .deflate = false}});
  ASSERT_TRUE(bytes);
  (*bytes)[bytes->find(body)] ^= 1;
  auto fs = OpenZipFSReader("x", bytes_reader(std::make_shared<const std::string>(*bytes)));
  ASSERT_TRUE(fs);
  // The second try matters: had the damaged content been kept after the first, this open would
  // succeed.
  for (int i = 0; i < 2; ++i) {
    auto f = (*fs)->Open("/bad.txt");
    ASSERT_FALSE(f);
    // The entry is inflated and checked while it is being opened, so the error shows here and not
    // at a later read.
    EXPECT_EQ(f.error().text(), kErrChecksum);
  }
}

TEST(ZipFS, CloseEmptiesTheList) {
  auto fs = fs_of({{.name = "a.txt", .data = "a"}});
  ASSERT_TRUE(fs);
  ASSERT_TRUE(fs->Close());
  // After Close the object can still be asked, and answers as if it had no entries.
  auto f = fs->Open("/a.txt");
  ASSERT_FALSE(f);
  EXPECT_TRUE(IsNotExist(f.error()));
}

// ---- HTTP ----

base::http::Response get(const base::http::Handler& h, const std::string& target,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto r = base::http::make_request("GET", target);
  for (auto& [k, v] : headers) r.headers.set(k, v);
  return base::http::serve_in_process(h, r);
}

TEST_F(ZipFSTest, ServedOverHTTP) {
  auto h = FileServer(fs);
  // The redirects give each thing one address: index.html goes to its folder, a folder gains its
  // slash and a file loses it. Their targets are relative, so "../b.txt" seen from /b.txt/ is
  // /b.txt.
  struct Case {
    std::string target;
    int status;
    std::string body;
    std::string location;
  } cases[] = {
      {"/", 200, "<p>root</p>", ""},
      {"/b.txt", 200, "0123456789", ""},
      {"/a/x.js", 200, "x()", ""},
      {"/index.html", 301, "", "./"},
      {"/a", 301, "", "a/"},
      {"/b.txt/", 301, "", "../b.txt"},
      {"/missing.js", 404, "404 page not found\n", ""},
      {"/A/x.js", 404, "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    auto resp = get(h, c.target);
    EXPECT_EQ(resp.status, c.status) << c.target;
    // An empty body in the table means that the body is not checked, as for the redirects.
    if (!c.body.empty()) {
      EXPECT_EQ(resp.body, c.body) << c.target;
    }
    EXPECT_EQ(resp.headers.get("Location"), c.location) << c.target;
  }
  // Folder a has no index.html, so its address answers with a generated list.
  auto listing = get(h, "/a/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("<a href=\"deep/\">deep/</a>"), std::string::npos) << listing.body;
  EXPECT_NE(listing.body.find("<a href=\"x.js\">x.js</a>"), std::string::npos) << listing.body;

  auto file = get(h, "/b.txt");
  EXPECT_EQ(file.headers.get("Last-Modified"), "Mon, 01 Jan 2024 00:00:00 GMT");
  // A copy exactly as old as the file counts as current.
  EXPECT_EQ(get(h, "/b.txt", {{"If-Modified-Since", "Mon, 01 Jan 2024 00:00:00 GMT"}}).status, 304);
}

TEST_F(ZipFSTest, RangeRequests) {
  auto h = FileServer(fs);
  // Both ends belong to a range, so 2-5 is four bytes. A range of -3 below means the last three,
  // and one that begins at 20 cannot be met in a file of 10.
  auto part = get(h, "/b.txt", {{"Range", "bytes=2-5"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "2345");
  EXPECT_EQ(part.headers.get("Content-Range"), "bytes 2-5/10");
  auto tail = get(h, "/b.txt", {{"Range", "bytes=-3"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, "789");
  EXPECT_EQ(get(h, "/b.txt", {{"Range", "bytes=20-30"}}).status, 416);
}

// Both ends are included, as in the Range header, so a span holds last - first + 1 bytes.
struct Span {
  uint64_t first, last;
};

// Keeps the given order: {8, 11} and {1, 2} give "bytes=8-11,1-2".
std::string range_header(const std::vector<Span>& spans) {
  std::string h = "bytes=";
  for (size_t i = 0; i < spans.size(); ++i)
    h += (i ? "," : "") + std::to_string(spans[i].first) + "-" + std::to_string(spans[i].last);
  return h;
}

// Checks a 206 reply to spans of data, one part or several, whole.
void expect_ranges(const base::http::Response& resp, const std::string& data, const std::vector<Span>& spans,
                   const std::string& what) {
  // A failed ASSERT leaves only this helper, so the caller goes on with its next case. The body is
  // cut in the message because it can be large.
  ASSERT_EQ(resp.status, 206) << what << ": " << resp.body.substr(0, 200);
  auto content_range = [&](const Span& s) {
    return "bytes " + std::to_string(s.first) + "-" + std::to_string(s.last) + "/" + std::to_string(data.size());
  };
  // A single span comes as a plain body with its range in the reply's header; several come as a
  // multipart body in which each part names its own range.
  if (spans.size() == 1) {
    EXPECT_EQ(resp.headers.get("Content-Range"), content_range(spans[0])) << what;
    // Comparing inside EXPECT_TRUE keeps long binary data out of the failure message.
    EXPECT_TRUE(resp.body == data.substr(spans[0].first, spans[0].last - spans[0].first + 1)) << what;
    return;
  }
  std::string type = resp.headers.get("Content-Type");
  constexpr std::string_view kMultipart = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(kMultipart)) << what << ": " << type;
  // The server picks the boundary, so it is taken from the header before the expected body can be
  // built.
  std::string boundary = type.substr(kMultipart.size());
  // ".bin" has no type of its own: it is sniffed.
  std::string part_type = base::http::detect_content_type(std::string_view(data).substr(0, 512));
  std::string want;
  for (size_t i = 0; i < spans.size(); ++i) {
    // The line break belongs to the delimiter after a part, so there is none before the first.
    // Parts must come in the order asked for, neither sorted nor merged.
    want += std::string(i ? "\r\n" : "") + "--" + boundary + "\r\nContent-Range: " + content_range(spans[i]) +
            "\r\nContent-Type: " + part_type + "\r\n\r\n" +
            data.substr(spans[i].first, spans[i].last - spans[i].first + 1);
  }
  want += "\r\n--" + boundary + "--\r\n";
  // The size is checked separately so that a failure shows whether bytes are missing or merely
  // differ.
  EXPECT_EQ(resp.body.size(), want.size()) << what;
  EXPECT_TRUE(resp.body == want) << what;
  // The length has to count the delimiters and part headers too, not just the data.
  EXPECT_EQ(resp.headers.get("Content-Length"), std::to_string(want.size())) << what;
}

// Single and multipart ranges answer whole replies whether an entry is
// stored or deflated, held in memory or streamed, and whatever its size.
TEST(ZipFSHTTP, RangesAreWholeForEveryEntry) {
  for (size_t size : {1u, 2u, 1000u, 40000u, 70000u, 300000u}) {
    std::string data = noise(size, static_cast<unsigned>(size));
    // Making every second byte equal lets the noise deflate to some degree.
    for (size_t i = 0; i < size; i += 2) data[i] = 'r';
    // For size 1 all three cases come down to 0-0, as size / 2 and size - 1 are both 0.
    std::vector<std::vector<Span>> cases = {{{0, 0}}, {{size - 1, size - 1}}, {{size / 2, size - 1}}};
    // The spans below would reach past the end of the smallest entries; with 16 bytes the furthest
    // ones end at 11 and 15.
    if (size >= 16) {
      cases.push_back({{size / 2, size / 2 + 3}, {1, 2}});                        // the second part lies before
      cases.push_back({{size - 3, size - 1}, {0, 4}, {size / 3, size / 3 + 5}});  // three, out of order
      cases.push_back({{5, 9}, {5, 9}});                                          // the same part twice
    }
    for (bool deflate : {false, true}) {
      auto zip = zip_of({{.name = "e.bin", .data = data, .deflate = deflate}});
      for (CacheLimits limits : {kStreamAll, kCacheAll}) {
        auto fs = OpenZipFSReader("x", bytes_reader(zip), limits);
        ASSERT_TRUE(fs);
        auto h = FileServer(*fs);
        for (const auto& spans : cases) {
          std::string what = std::to_string(size) + (deflate ? " deflated " : " stored ") +
                             (limits.max_bytes ? "held " : "streamed ") + range_header(spans);
          expect_ranges(get(h, "/e.bin", {{"Range", range_header(spans)}}), data, spans, what);
        }
        // Asked after the ranges on the same handler, so they must have left nothing behind that
        // changes a full reply.
        auto whole = get(h, "/e.bin");
        EXPECT_EQ(whole.status, 200);
        EXPECT_TRUE(whole.body == data) << size;
      }
    }
  }
}

// Past maxInflateSize an entry always streams; ranges deep inside it still
// answer whole, alone or with a part before them.
TEST(ZipFSHTTP, RangesInsideEntriesOverTheInflateLimit) {
  std::string stored = noise(maxInflateSize + 100);
  std::string deflated(maxInflateSize + 100, 'o');
  // One letter in each 4096 bytes, cycling from a to z, makes distant places differ while the rest
  // still deflates very well.
  for (size_t i = 0; i < deflated.size(); i += 4096) deflated[i] = static_cast<char>('a' + (i / 4096) % 26);
  auto fs = fs_of({{.name = "stored.bin", .data = stored, .deflate = false},
                   {.name = "deflated.bin", .data = deflated}});
  ASSERT_TRUE(fs);
  auto h = FileServer(fs);
  // Ten bytes before the limit, so a range from here can cross it: deep + 87 is maxInflateSize +
  // 77. The last byte of both entries is at maxInflateSize + 99.
  const uint64_t deep = maxInflateSize - 10;
  // In the third case the second part lies before the first, so a streamed file has to go back for
  // it.
  const std::vector<std::vector<Span>> cases = {
      {{deep, deep + 87}},
      {{deep, maxInflateSize + 99}},
      {{deep, deep + 20}, {100, 5000}},
      {{4096, 8191}, {deep, deep + 1}},
  };
  for (const auto& [name, data] : {std::pair{"/stored.bin", &stored}, std::pair{"/deflated.bin", &deflated}}) {
    for (const auto& spans : cases) expect_ranges(get(h, name, {{"Range", range_header(spans)}}), *data, spans,
                                                  std::string(name) + " " + range_header(spans));
  }
}

TEST(HeaderManager, AddsFixedHeadersUnderCanonicalNames) {
  HeaderManager hm;
  // Given in lower case here and expected in canonical spelling in the reply.
  hm.Headers["content-security-policy"] = {"default-src 'self'"};
  hm.Headers["Cache-Control"] = {"no-cache", "no-store", "must-revalidate"};
  bool own = false;
  hm.Handler = [&own](base::http::ResponseWriter& w, base::http::Request&) {
    // Switched on for the second request, to show what happens when the inner handler sets a
    // header that is also fixed.
    if (own) w.headers().set("Cache-Control", "max-age=31536000");
    w.write_header(200);
  };
  base::http::Handler h = [&hm](base::http::ResponseWriter& w, base::http::Request& r) { hm.ServeHTTP(w, r); };

  auto plain = get(h, "/");
  EXPECT_EQ(plain.headers.values("Cache-Control"),
            (std::vector<std::string>{"no-cache", "no-store", "must-revalidate"}));
  EXPECT_EQ(plain.headers.values("Content-Security-Policy"), (std::vector<std::string>{"default-src 'self'"}));
  bool canonical = false;
  // Goes through the raw names, because a look-up by name may ignore case and would not show the
  // spelling.
  for (const auto& [k, v] : plain.headers.items()) canonical = canonical || k == "Content-Security-Policy";
  EXPECT_TRUE(canonical);

  own = true;
  // The handler's own value stands alone: the three fixed ones are dropped and not added to it.
  EXPECT_EQ(get(h, "/").headers.values("Cache-Control"), (std::vector<std::string>{"max-age=31536000"}));
}

}  // namespace
}  // namespace zipfs
