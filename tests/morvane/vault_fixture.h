// Shared set-up of the vault tests: file records made in the fake's vault,
// in-memory byte streams, and the fake's oracles.
#pragma once

#include <gtest/gtest.h>

#include <mutex>

#include "morvane/client.h"
#include "morvane/fixture.h"

namespace morvane::testing {

// Reads from memory; fails after fail_after bytes when set.
class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::string data, std::optional<size_t> fail_after = std::nullopt)
      : data_(std::move(data)), fail_after_(fail_after) {}
  base::Result<size_t> read(char* out, size_t n) override {
    if (fail_after_ && offset_ >= *fail_after_) return base::fail("disk on fire");
    size_t limit = fail_after_ ? std::min(data_.size(), *fail_after_) : data_.size();
    size_t take = std::min({n, limit - offset_, size_t{7}});  // short reads on purpose
    std::memcpy(out, data_.data() + offset_, take);
    offset_ += take;
    return take;
  }
  bool closable() const override { return true; }
  base::Status close() override {
    closed = true;
    return {};
  }
  bool closed = false;

 private:
  std::string data_;
  std::optional<size_t> fail_after_;
  size_t offset_ = 0;
};

class MemoryWriter final : public ByteWriter {
 public:
  base::Status write(std::string_view d) override {
    data.append(d);
    return {};
  }
  bool closable() const override { return true; }
  base::Status close() override {
    closed = true;
    return {};
  }
  std::string data;
  bool closed = false;
};

class VaultTest : public BackendTest {
 protected:
  static std::string pattern(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('A' + i % 26);
    return s;
  }
  base::Bytes fileKey() { return base::Bytes(32, 0x42); }

  // A record in the fake's vault.
  types::FileInfo makeFile(int64_t size, int64_t chunkSize, const std::string& id = "") {
    base::json::Value doc = {{"size", size}, {"chunkSize", chunkSize}, {"owner", "owner-1"}, {"name", "f.bin"}};
    if (!id.empty()) doc["id"] = id;
    auto r = fake().control_call("POST", "/vault/files", &doc);
    EXPECT_TRUE(r) << r.error().text();
    types::FileInfo info;
    if (r) {
      EXPECT_TRUE(base::json::decode(*r, info));
    }
    return info;
  }
  base::json::Value vaultFile(const std::string& id) {
    auto r = fake().control_call("GET", "/vault/files/" + id);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : base::json::Value();
  }
  std::string storedChunk(const std::string& id, int n) {
    auto doc = vaultFile(id);
    auto b = base::base64_decode(doc["chunks"][std::to_string(n)].get<std::string>());
    return b ? std::string(base::as_text(*b)) : "";
  }
  void setStoredChunk(const std::string& id, int n, std::string_view bytes) {
    base::json::Value doc = {{"b64", base::base64_encode(bytes)}};
    ASSERT_TRUE(fake().control_call("POST", "/vault/files/" + id + "/chunks/" + std::to_string(n), &doc));
  }
  // The plaintext of a stored chunk by the fake's own AES.
  std::string decryptStored(const std::string& id, int n) {
    base::json::Value doc = {{"file", id}, {"chunk", n}, {"key_hex", base::hex_encode(fileKey())}};
    auto r = fake().control_call("POST", "/vault/decrypt", &doc);
    EXPECT_TRUE(r && r->contains("plain_b64")) << (r ? r->dump() : r.error().text());
    if (!r || !r->contains("plain_b64")) return "";
    auto b = base::base64_decode((*r)["plain_b64"].get<std::string>());
    return b ? std::string(base::as_text(*b)) : "";
  }
  int64_t maxInflight() {
    auto r = fake().control_call("GET", "/vault/stats");
    return r ? (*r)["max_inflight"].get<int64_t>() : -1;
  }
  // PUT or GET requests of chunks of one file, in arrival order.
  std::vector<fakes::RecordedRequest> chunkRequests(const std::string& method, const std::string& id) {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : requests())
      if (r.method == method && r.path.starts_with("/files/" + id + "/") && !r.path.ends_with("/keys"))
        out.push_back(r);
    return out;
  }

  std::shared_ptr<clientImpl> windowClient(int64_t window) {
    ClientOptions o;
    o.ChunkWindow = window;
    return client(o);
  }

  // Options of an upload of src into info with the test key; progress, when
  // given, is closed at the end.
  UploadFileOpts uploadOpts(const types::FileInfo& info, std::shared_ptr<ByteReader> src,
                            std::shared_ptr<FileUploadEvents> progress = nullptr) {
    UploadFileOpts o;
    o.FileInfo = info;
    o.Source = std::move(src);
    o.Key = fileKey();
    o.Progress = progress;
    o.CloseProgress = progress != nullptr;
    return o;
  }
  // Uploads data into a fresh record; gives the record.
  types::FileInfo uploaded(const std::string& data, int64_t chunkSize) {
    auto info = makeFile(static_cast<int64_t>(data.size()), chunkSize);
    UploadFileOpts o;
    o.FileInfo = info;
    o.Source = std::make_shared<MemoryReader>(data);
    o.Key = fileKey();
    auto n = client()->UploadFile(o);
    EXPECT_TRUE(n) << n.error().text();
    return info;
  }
};

// Takes every event of a progress queue on a task of its own.
template <class E>
class EventDrain {
 public:
  explicit EventDrain(std::shared_ptr<base::Channel<E>> q) : q_(std::move(q)) {
    thread_ = std::thread([this] {
      while (auto e = q_->recv()) {
        std::lock_guard lock(mu_);
        events_.push_back(std::move(*e));
      }
    });
  }
  ~EventDrain() {
    q_->close();
    thread_.join();
  }
  // Waits until the queue is closed and gives the events.
  std::vector<E> finish() {
    thread_.join();
    thread_ = std::thread([] {});
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::shared_ptr<base::Channel<E>> q_;
  std::mutex mu_;
  std::vector<E> events_;
  std::thread thread_;
};

}  // namespace morvane::testing
