/*
 * Answers file calls from a tree in memory, with errors, pauses and short reads set by the test.
 * Nodes, scripts and errors are stored under the form of the path that key produces, so "/a/b",
 * "./a/b" and "a/b/" mean the same node. The file and directory calls first note themselves, then
 * look for a scripted error and only then look at the tree. ReadFile returns a reader that updates
 * the client's counters and waits on its condition variable, so the client must outlive its
 * readers.
 */
#include "fakes/accounts/scripted_client.h"

#include <algorithm>
#include <cstring>

namespace fakes {
namespace {

const char* opName(ScriptedClient::Op op) {
  switch (op) {
    case ScriptedClient::Op::GetFileMetadata: return "GetFileMetadata";
    case ScriptedClient::Op::ListDirectory: return "ListDirectory";
    case ScriptedClient::Op::ReadFile: return "ReadFile";
    case ScriptedClient::Op::CreateFile: return "CreateFile";
  }
  // Reached only by a value outside the enum.
  return "?";
}

std::string lastElement(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A path without a slash has the root as its parent, whose key is the empty string.
std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

}  // namespace

// One open read of a file's content, following its script.
class ScriptedClient::reader final : public users::ReadStream {
 public:
  // Content and script are the reader's own copies, so changing the file or its script affects
  // later opens, not this one.
  reader(ScriptedClient& owner, std::string path, std::string content, ReadScript script)
      : owner_(owner), path_(std::move(path)), content_(std::move(content)), script_(std::move(script)) {}
  // A reader dropped without Close stops counting as open, but adds nothing to the number of
  // closes.
  ~reader() override {
    if (!closed_) {
      std::lock_guard lock(owner_.mu_);
      --owner_.open_;
    }
  }

  // Zero bytes mean the end of the content. For 10 bytes of content with piece 4 and failAfter 6,
  // and a large enough buffer, the reads give 4 bytes, then 2, then the failure. An endAfter below
  // failAfter ends the content first, so the failure is not reached.
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (!waited_) {
      // Set before waiting, so only a reader's first read can block.
      waited_ = true;
      if (script_.block) {
        std::unique_lock lock(owner_.mu_);
        // Raised under the lock and announced, so WaitBlocked can tell that this reader has
        // arrived before the test releases it.
        ++owner_.blocked_;
        owner_.cv_.notify_all();
        // Waiting gives up the client's lock, so other calls go on meanwhile. A release stays in
        // force: one made before this read lets it through at once.
        owner_.cv_.wait(lock, [&] { return owner_.releasedAll_ || owner_.released_[path_]; });
        --owner_.blocked_;
      }
    }
    size_t end = content_.size();
    if (script_.endAfter) end = std::min(end, *script_.endAfter);
    if (script_.failAfter && offset_ >= *script_.failAfter) return base::fail(script_.failure);
    size_t limit = end;
    if (script_.failAfter) limit = std::min(limit, *script_.failAfter);
    // The inner min keeps the unsigned subtraction from wrapping below zero.
    size_t n = std::min(buf.size(), limit - std::min(limit, offset_));
    // A piece of zero means no limit per read.
    if (script_.piece) n = std::min(n, script_.piece);
    std::memcpy(buf.data(), content_.data() + offset_, n);
    offset_ += n;
    return n;
  }

  base::Status Close() override {
    std::lock_guard lock(owner_.mu_);
    // Counts repeated closes too, so a test can spot them, while the number of open reads drops
    // only once.
    ++owner_.closes_[path_];
    if (!closed_) --owner_.open_;
    closed_ = true;
    return {};
  }

 private:
  ScriptedClient& owner_;
  std::string path_;
  std::string content_;
  ReadScript script_;
  size_t offset_ = 0;
  bool waited_ = false;
  bool closed_ = false;
};

ScriptedClient::ScriptedClient(IDs ids, std::string kind) : ids_(ids), kind_(std::move(kind)) {
  // The root exists from the start, so listing an empty client gives an empty list and not an
  // error.
  nodes_[""].record.Type = agentcore::files::kTypeDirectory;
}

// Prefixes are stripped in a loop because they can be mixed: "/./a/b/" becomes "a/b". "/", "." and
// "./" all become the empty root key. Slashes inside the path are left as they are.
std::string ScriptedClient::key(const std::string& id) {
  std::string p = id;
  while (true) {
    if (p.starts_with("/")) {
      p.erase(0, 1);
    } else if (p.starts_with("./")) {
      p.erase(0, 2);
    } else {
      break;
    }
  }
  if (p == ".") p.clear();
  while (p.ends_with("/")) p.pop_back();
  return p;
}

// Turns a key back into an id. For "a" in the root this gives "/a" with IDs::Dropbox; otherwise
// "./a" in a listing and "a" from metadata. key maps all of them back to "a".
std::string ScriptedClient::idOf(const std::string& path, bool listed) const {
  if (ids_ == IDs::Dropbox) return path.empty() ? "" : "/" + path;
  if (path.empty()) return ".";
  return listed && parentOf(path).empty() ? "./" + path : path;
}

// Links a node to its parents up to the root: "a/b/c" goes under "a/b", that under "a", and "a"
// under the root. Missing parents become directories, while the type of an existing one below the
// root is kept.
void ScriptedClient::ensureParents(const std::string& path) {
  std::string child = path;
  while (!child.empty()) {
    std::string parent = parentOf(child);
    auto& p = nodes_[parent];
    if (parent.empty() || p.record.Type.empty()) {
      p.record.Type = agentcore::files::kTypeDirectory;
      if (!parent.empty() && p.record.Name.empty()) p.record.Name = lastElement(parent);
    }
    // Adding a path again must not list it twice.
    if (std::find(p.children.begin(), p.children.end(), child) == p.children.end()) p.children.push_back(child);
    child = parent;
  }
}

void ScriptedClient::AddDir(const std::string& path, std::chrono::system_clock::time_point modTime) {
  users::File r;
  r.Name = lastElement(path);
  r.Type = agentcore::files::kTypeDirectory;
  r.ModTime = modTime;
  AddEntry(path, r);
}

void ScriptedClient::AddFile(const std::string& path, std::string content,
                             std::chrono::system_clock::time_point modTime) {
  users::File r;
  r.Name = lastElement(path);
  r.Type = agentcore::files::kTypeFile;
  // A negative size tells AddEntry to use the length of the content. Sizes of zero or more are
  // kept, so a record can claim a size its content does not have.
  r.Size = -1;
  r.ModTime = modTime;
  AddEntry(path, r, std::move(content));
}

void ScriptedClient::AddEntry(const std::string& path, users::File record, std::string content) {
  std::lock_guard lock(mu_);
  std::string k = key(path);
  if (record.Size < 0) record.Size = static_cast<int64_t>(content.size());
  // Replaces any permissions the caller put in the record.
  record.Perm = 0600;
  auto& n = nodes_[k];
  n.record = std::move(record);
  n.content = std::move(content);
  ensureParents(k);
}

void ScriptedClient::SetRoot(users::File record) {
  std::lock_guard lock(mu_);
  if (record.Type.empty()) record.Type = agentcore::files::kTypeDirectory;
  // Only the record changes; the children already linked stay.
  nodes_[""].record = std::move(record);
}

// The error is returned on each matching call until another replaces it. The path need not exist,
// since errors are looked up before nodes.
void ScriptedClient::FailOn(Op op, const std::string& path, base::Error err) {
  std::lock_guard lock(mu_);
  errors_.insert_or_assign({op, key(path)}, std::move(err));
}

void ScriptedClient::ScriptRead(const std::string& path, ReadScript script) {
  std::lock_guard lock(mu_);
  reads_.insert_or_assign(key(path), std::move(script));
}

void ScriptedClient::Release(const std::string& path) {
  std::lock_guard lock(mu_);
  released_[key(path)] = true;
  // Wakes every waiter, because readers of different paths share one condition variable and each
  // must check its own.
  cv_.notify_all();
}

void ScriptedClient::ReleaseAll() {
  std::lock_guard lock(mu_);
  releasedAll_ = true;
  cv_.notify_all();
}

bool ScriptedClient::WaitBlocked(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return blocked_ >= n; });
}

// Compares the whole text, such as "ReadFile /a/b", with the id exactly as the caller passed it.
// Calls made before the wait count too.
bool ScriptedClient::WaitCall(const std::string& call, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout,
                      [&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); });
}

std::vector<std::string> ScriptedClient::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int ScriptedClient::OpenReads() const {
  std::lock_guard lock(mu_);
  return open_;
}

int ScriptedClient::MaxOpenReads() const {
  std::lock_guard lock(mu_);
  return maxOpen_;
}

int ScriptedClient::Closes(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = closes_.find(key(path));
  return it == closes_.end() ? 0 : it->second;
}

// Takes mu_ itself, as scriptedError does, so callers use both before they lock.
void ScriptedClient::note(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
  cv_.notify_all();
}

// Expects a path already passed through key, the form FailOn stores.
std::optional<base::Error> ScriptedClient::scriptedError(Op op, const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = errors_.find({op, path});
  if (it == errors_.end()) return std::nullopt;
  return it->second;
}

base::Result<std::unique_ptr<users::WriteStream>> ScriptedClient::CreateFile(const std::string& path) {
  note(std::string(opName(Op::CreateFile)) + " " + path);
  // Creation fails either way; a script only chooses the error.
  if (auto e = scriptedError(Op::CreateFile, key(path))) return base::fail(*e);
  return base::fail("scripted client: files cannot be created");
}

base::Result<users::UserDetails> ScriptedClient::GetAccountDetails() {
  return users::UserDetails{"scripted", "scripted", "", "", ""};
}

base::Result<users::File> ScriptedClient::GetFileMetadata(const std::string& id) {
  note(std::string(opName(Op::GetFileMetadata)) + " " + id);
  std::string k = key(id);
  if (auto e = scriptedError(Op::GetFileMetadata, k)) return base::fail(*e);
  std::lock_guard lock(mu_);
  auto it = nodes_.find(k);
  if (it == nodes_.end()) return base::fail("file does not exist: " + id);
  users::File r = it->second.record;
  r.ID = idOf(k, false);
  return r;
}

base::Result<std::vector<users::File>> ScriptedClient::ListDirectory(const std::string& id) {
  note(std::string(opName(Op::ListDirectory)) + " " + id);
  std::string k = key(id);
  if (auto e = scriptedError(Op::ListDirectory, k)) return base::fail(*e);
  std::lock_guard lock(mu_);
  auto it = nodes_.find(k);
  if (it == nodes_.end()) return base::fail("file does not exist: " + id);
  if (it->second.record.Type != agentcore::files::kTypeDirectory) return base::fail("not a directory: " + id);
  std::vector<users::File> out;
  for (const auto& child : it->second.children) {
    // at cannot throw here: a path is listed as a child only after its own node exists. Children
    // come in the order they were first added.
    users::File r = nodes_.at(child).record;
    r.ID = idOf(child, true);
    out.push_back(std::move(r));
  }
  return out;
}

base::Result<std::vector<users::DriveResponse>> ScriptedClient::ListDrives(const std::string& accountID) {
  return std::vector<users::DriveResponse>{{"Home", "", accountID, "", false, true}};
}

base::Result<std::unique_ptr<users::ReadStream>> ScriptedClient::ReadFile(const std::string& id) {
  note(std::string(opName(Op::ReadFile)) + " " + id);
  std::string k = key(id);
  if (auto e = scriptedError(Op::ReadFile, k)) return base::fail(*e);
  std::lock_guard lock(mu_);
  auto it = nodes_.find(k);
  if (it == nodes_.end()) return base::fail("file does not exist: " + id);
  ReadScript script;
  if (auto s = reads_.find(k); s != reads_.end()) script = s->second;
  ++open_;
  // The highest number of reads open at once; it does not fall when readers close, so a test can
  // check a concurrency limit afterwards.
  maxOpen_ = std::max(maxOpen_, open_);
  return std::unique_ptr<users::ReadStream>(new reader(*this, k, it->second.content, script));
}

}  // namespace fakes
