/*
 * Looks up, lists and opens archive entries by absolute path. The list holds pointers to the
 * archive's entries sorted by name, so stat finds a file by binary search and recognises a folder
 * by names that start with it and a slash. Open builds on stat and returns a file over the cached
 * inflated string, or one that streams when the cache declines. ReadDir walks on from the position
 * stat found. The list is read and changed under mu.
 */
#include "zipfs/zipfs.h"

#include <algorithm>
#include <cstring>

namespace zipfs {
namespace {

using base::Result;

// Lexical cleaning of a '/'-separated path; a relative path stays relative.
std::string clean(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes p.size() so that the last segment is handled too; i then becomes size + 1
  // and the loop ends. "/a//b/../c/" gives "/a/c".
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // At the root a ".." with nothing to remove is dropped, so "/../a" is "/a"; a relative
      // "../a" keeps it.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(seg);
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

base::Error not_exist(const std::string& path) {
  // IsNotExist goes by the presence of this detail, not by the text, so an error without it does
  // not count as a missing path.
  auto d = std::make_shared<PathErrorDetail>();
  d->Op = "stat";
  d->Path = path;
  return base::Error("stat " + path + ": file does not exist").with_detail(std::move(d));
}

bool name_less(const Entry* e, std::string_view name) { return std::string_view(e->name) < name; }

}  // namespace

bool IsNotExist(const base::Error& err) { return err.find<PathErrorDetail>() != nullptr; }

Result<std::string> zipPath(std::string_view path) {
  std::string c = clean(path);
  // "/a/b/" gives "a/b", the form entry names have, and "/" gives an empty string; "a/b" is
  // refused.
  if (c.empty() || c.front() != '/') return base::fail("stat: not an absolute path: " + c);
  return c.substr(1);
}

// ---- inflatedFile ----

Result<size_t> inflatedFile::Read(char* out, size_t n) {
  // Seek may have put pos_ past the end; returning here keeps the subtraction below from going
  // negative.
  if (pos_ >= Size()) return size_t{0};
  size_t k = std::min<size_t>(n, static_cast<size_t>(Size() - pos_));
  std::memcpy(out, data_->data() + pos_, k);
  pos_ += static_cast<int64_t>(k);
  return k;
}

// Leaves pos_ alone, so it does not disturb a sequence of Read calls.
Result<size_t> inflatedFile::ReadAt(char* out, size_t n, int64_t offset) const {
  if (offset < 0) return base::fail("bytes.Reader.ReadAt: negative offset");
  if (offset >= Size()) return size_t{0};
  size_t k = std::min<size_t>(n, static_cast<size_t>(Size() - offset));
  std::memcpy(out, data_->data() + offset, k);
  return k;
}

Result<int64_t> inflatedFile::Seek(int64_t offset, Whence whence) {
  int64_t base = whence == Whence::kStart ? 0 : whence == Whence::kCurrent ? pos_ : Size();
  int64_t abs = base + offset;
  if (abs < 0) return base::fail("bytes.Reader.Seek: negative position");
  pos_ = abs;
  return abs;
}

int64_t inflatedFile::Len() const { return pos_ >= Size() ? 0 : Size() - pos_; }

// ---- zipSeek ----

Result<size_t> zipSeek::Read(char* out, size_t n) {
  if (!reader_) return base::fail("zip: read after Close of " + entry_->name);
  uint64_t target = static_cast<uint64_t>(pos_);
  // The reader only moves forward, so going back means opening the entry again. With at_ 5000 and
  // pos_ 100, a fresh reader skips 100 bytes and reads from there.
  if (target < at_) {
    TRY_ASSIGN(reader_, archive_->open_entry(*entry_));
    at_ = 0;
  }
  if (target > at_) {
    TRY_ASSIGN(uint64_t skipped, reader_->skip(target - at_));
    // Counted before the end test, so at_ matches the reader even when the skip fell short.
    at_ += skipped;
    if (at_ < target) return size_t{0};  // past the end
  }
  TRY_ASSIGN(size_t got, reader_->read(out, n));
  at_ += got;
  pos_ += static_cast<int64_t>(got);
  return got;
}

// Only the position moves here; the next Read reaches it, so a seek that
// no read follows costs nothing.
Result<int64_t> zipSeek::Seek(int64_t offset, Whence whence) {
  if (!reader_) return base::fail("zip: seek after Close of " + entry_->name);
  // Capped so that the cast cannot turn a huge stored size negative.
  int64_t size = static_cast<int64_t>(std::min<uint64_t>(entry_->uncompressed_size, INT64_MAX));
  int64_t base = whence == Whence::kStart ? 0 : whence == Whence::kCurrent ? pos_ : size;
  int64_t abs = 0;
  if (__builtin_add_overflow(base, offset, &abs) || abs < 0)
    return base::fail("zip: negative position in Seek of " + entry_->name);
  // Reached only after the checks, so a failed seek leaves the position as it was.
  pos_ = abs;
  return abs;
}

base::Status zipSeek::Close() {
  reader_.reset();
  return {};
}

// ---- zipFS ----

std::shared_ptr<zipFS> zipFS::New(std::shared_ptr<const Archive> archive, std::string name, CacheLimits limits) {
  std::shared_ptr<zipFS> fs(new zipFS(limits));
  fs->archive_ = std::move(archive);
  fs->name_ = std::move(name);
  base::WriterLock lock(fs->mu);  // uncontended: nothing shares fs yet
  for (const auto& e : fs->archive_->entries()) fs->list.push_back(&e);
  // Stable, so entries with the same name keep the directory's order and a lookup finds the first.
  // The order must match name_less, which the binary searches rely on.
  std::stable_sort(fs->list.begin(), fs->list.end(), [](const Entry* a, const Entry* b) { return a->name < b->name; });
  return fs;
}

Result<zipFS::statResult> zipFS::stat(std::string_view path) const {
  if (clean(path) == "/") return statResult{};
  TRY_ASSIGN(std::string name, zipPath(path));
  base::ReaderLock lock(mu);
  auto it = std::lower_bound(list.begin(), list.end(), name, name_less);
  // Names inside a folder sort after the folder's own name, so nothing from here on also rules out
  // a folder.
  if (it == list.end()) return base::fail(not_exist("/" + name));
  std::string leaf = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  if ((*it)->name == name) return statResult{static_cast<size_t>(it - list.begin()), zipFI{leaf, *it}};
  std::string dir = name + "/";
  // Needs its own search because other names can sort between: for "a", the list may hold "a-b",
  // "a.txt", "a/x", and the first search stops at "a-b".
  auto d = std::lower_bound(it, list.end(), dir, name_less);
  if (d != list.end() && std::string_view((*d)->name).starts_with(dir))
    return statResult{static_cast<size_t>(d - list.begin()), zipFI{leaf, nullptr}};
  return base::fail(not_exist("/" + name));
}

Result<zipFI> zipFS::Stat(std::string_view path) const {
  TRY_ASSIGN(auto s, stat(path));
  return s.fi;
}

Result<std::shared_ptr<const std::string>> zipFS::inflate(const Entry* entry) const {
  // A null string without an error tells Open to stream the entry.
  if (entry->uncompressed_size > maxInflateSize) return nullptr;
  return cache_.get(*entry, [&] { return read_entry(*archive_, *entry); });
}

Result<std::unique_ptr<File>> zipFS::Open(std::string_view path) const {
  TRY_ASSIGN(auto s, stat(path));
  if (s.fi.IsDir()) return base::fail("Open: " + std::string(path) + " is a directory");
  const Entry* e = s.fi.file;
  TRY_ASSIGN(auto data, inflate(e));
  if (data) return std::unique_ptr<File>(std::make_unique<inflatedFile>(std::move(data)));
  TRY_ASSIGN(auto reader, archive_->open_entry(*e));
  // The archive goes along with the reader because reading backwards opens the entry anew.
  return std::unique_ptr<File>(std::make_unique<zipSeek>(archive_, e, std::move(reader)));
}

Result<std::vector<zipFI>> zipFS::ReadDir(std::string_view path) const {
  TRY_ASSIGN(auto s, stat(path));
  if (!s.fi.IsDir()) return base::fail("ReadDir: " + std::string(path) + " is not a directory");
  std::string prefix;
  if (clean(path) != "/") {
    TRY_ASSIGN(prefix, zipPath(path));
    prefix += '/';
  }
  std::vector<zipFI> out;
  // stat has released its lock by now, so the size is tested again under this one; a list emptied
  // by Close in between yields no children.
  base::ReaderLock lock(mu);
  for (size_t i = s.pos; i < list.size(); ++i) {
    std::string_view name = list[i]->name;
    // The names are sorted, so the first one without the prefix ends the folder.
    if (!name.starts_with(prefix)) break;
    std::string_view rest = name.substr(prefix.size());
    if (rest.empty()) continue;  // the folder's own entry
    zipFI child;
    // Under "a/", the entry "a/b/c" leaves "b/c" and yields folder "b", whose file stays unset.
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
      child.name = std::string(rest.substr(0, slash));
    } else {
      child.name = std::string(rest);
      child.file = list[i];
    }
    // Names within one subfolder are adjacent, so comparing with the last child folds "b/x" and
    // "b/y" into one "b".
    if (!out.empty() && out.back().name == child.name) continue;
    out.push_back(std::move(child));
  }
  return out;
}

base::Status zipFS::Close() {
  {
    // With the list empty, later lookups of absolute paths other than the root report a missing
    // file.
    base::WriterLock lock(mu);
    list.clear();
  }
  cache_.clear();
  return {};
}

Result<std::shared_ptr<zipFS>> OpenZipFSReader(std::string name, std::shared_ptr<ReaderAt> reader,
                                               CacheLimits limits) {
  TRY_ASSIGN(auto archive, Archive::open(std::move(reader)));
  return zipFS::New(std::move(archive), std::move(name), limits);
}

}  // namespace zipfs
