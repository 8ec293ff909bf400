/*
 * Presents a zipFS to the static file server and adds fixed headers in front of a handler. Errors
 * from the zipFS pass through for_http, so a missing path gets the not-found code while other
 * errors go on as they are. An opened file becomes a content source that reads by offset, with the
 * whole string attached when the entry was inflated.
 */
#include "zipfs/file_server.h"

namespace zipfs {
namespace {

namespace http = base::http;

base::Error for_http(const base::Error& e) {
  if (IsNotExist(e)) return base::Error(e.text(), std::string(http::kNotFoundCode));
  return e;
}

http::FileInfo info_of(const zipFI& fi) { return {fi.Name(), fi.IsDir(), fi.Size(), fi.ModTime()}; }

// Reads a File at the offsets the server asks for, seeking where a read
// does not follow on from the last (a streamed entry then skips to it).
http::ContentSource file_source(std::shared_ptr<File> f, uint64_t size) {
  // Copies of the callback share one File, so they must share its position too. Calls must not
  // overlap, since a read moves both.
  auto pos = std::make_shared<uint64_t>(0);
  return {size, [f, pos](uint64_t offset, size_t length) -> base::Result<std::string> {
            // After 100 bytes read from offset 0, a request at 100 needs no seek, while one at 500
            // does.
            if (offset != *pos) {
              TRY_ASSIGN(int64_t at, f->Seek(static_cast<int64_t>(offset), Whence::kStart));
              *pos = static_cast<uint64_t>(at);
            }
            std::string out(length, '\0');
            size_t done = 0;
            // One Read may give fewer bytes than asked, so only a full buffer or a 0 at the end
            // stops the loop.
            while (done < length) {
              TRY_ASSIGN(size_t got, f->Read(out.data() + done, length - done));
              if (got == 0) break;
              done += got;
            }
            out.resize(done);
            *pos += done;
            return out;
          }};
}

class Adapter final : public http::FileSystem {
 public:
  explicit Adapter(std::shared_ptr<const zipFS> fs) : fs_(std::move(fs)) {}

  base::Result<http::FileInfo> stat(const std::string& path) const override {
    auto fi = fs_->Stat(path);
    if (!fi) return base::fail(for_http(fi.error()));
    return info_of(*fi);
  }

  base::Result<http::ContentSource> open(const std::string& path) const override {
    auto fi = fs_->Stat(path);
    if (!fi) return base::fail(for_http(fi.error()));
    auto f = fs_->Open(path);
    if (!f) return base::fail(for_http(f.error()));
    std::shared_ptr<File> file(std::move(*f));
    auto source = file_source(file, fi->Size());
    // An inflated entry is served straight from the cache's copy.
    if (auto* whole = dynamic_cast<const inflatedFile*>(file.get())) {
      // keep shares ownership of the string, so the bytes survive the cache dropping its slot.
      source.in_memory = *whole->Bytes();
      source.keep = whole->Bytes();
    }
    return source;
  }

  base::Result<std::vector<http::FileInfo>> list(const std::string& path) const override {
    auto children = fs_->ReadDir(path);
    if (!children) return base::fail(for_http(children.error()));
    std::vector<http::FileInfo> out;
    for (const auto& c : *children) out.push_back(info_of(c));
    return out;
  }

 private:
  std::shared_ptr<const zipFS> fs_;
};

}  // namespace

std::shared_ptr<const http::FileSystem> HTTPFileSystem(std::shared_ptr<const zipFS> fs) {
  return std::make_shared<Adapter>(std::move(fs));
}

std::string canonicalHeaderKey(std::string_view name) {
  // A name with a space, control character, colon or non-ASCII byte comes back unchanged.
  for (char c : name)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) > 0x7e || c == ':')
      return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // Letters after a '-' or at the start go up, others down: x-FOO-bar becomes X-Foo-Bar.
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void HeaderManager::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  for (const auto& [name, values] : Headers) {
    std::string key = canonicalHeaderKey(name);
    for (const auto& v : values) w.headers().add(key, v);
  }
  if (Handler) Handler(w, r);
}

}  // namespace zipfs
