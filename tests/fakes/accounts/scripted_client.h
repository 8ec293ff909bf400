// A storage account's client over a scripted in-memory tree, for the tests
// of the remote transfers.
//
// Entries are added by their path below the root ("Docs/a.txt"). Records
// carry IDs as a provider would: Dropbox-style ("/Docs/a.txt", the root's
// children "/a") or SFTP-style ("Docs/a.txt", the root's children
// "./a", the root itself "."). Any of these forms is accepted back.
//
// Per-path scripts: an operation's error, and reads that block until
// released, fail after n bytes or end early. Every call is recorded and
// every operation is safe from many threads at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "users/accounts.h"

namespace fakes {

class ScriptedClient final : public users::OAuthClient {
 public:
  enum class IDs { Dropbox, SFTP };
  enum class Op { GetFileMetadata, ListDirectory, ReadFile, CreateFile };

  // How one file's content is read.
  struct ReadScript {
    bool block = false;                  // the first Read waits for Release
    std::optional<size_t> failAfter;     // Read fails once this many bytes were given
    base::Error failure{"read failed"};  // the failure of failAfter
    std::optional<size_t> endAfter;      // the end of input comes after this many bytes
    size_t piece = 0;                    // bytes per Read at most; 0: as many as asked
  };

  explicit ScriptedClient(IDs ids, std::string kind = "DropboxClient");

  // Adds the entry and any missing folders above it. A file's record
  // has Size = content size unless the record given says otherwise (-1).
  void AddDir(const std::string& path, std::chrono::system_clock::time_point modTime = {});
  void AddFile(const std::string& path, std::string content, std::chrono::system_clock::time_point modTime = {});
  // Any record: its ID is filled in; Name stays as given (may be empty).
  void AddEntry(const std::string& path, users::File record, std::string content = {});
  // The root's record (Type "directory" by default).
  void SetRoot(users::File record);

  void FailOn(Op op, const std::string& path, base::Error err);
  void ScriptRead(const std::string& path, ReadScript script);
  // Lets blocked reads of path (or of every path) go on; later reads of
  // the path no longer block.
  void Release(const std::string& path);
  void ReleaseAll();

  // Waits until n reads are blocked at once; false on time-out.
  bool WaitBlocked(int n, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits until a call "<Op> <path>" was made; false on time-out.
  bool WaitCall(const std::string& call, std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // "<Op> <path as given>" in call order.
  std::vector<std::string> Calls() const;
  // Streams opened and not yet closed, now and at most at once.
  int OpenReads() const;
  int MaxOpenReads() const;
  // Close calls of the streams of path.
  int Closes(const std::string& path) const;

  base::Result<std::unique_ptr<users::WriteStream>> CreateFile(const std::string& path) override;
  base::Result<users::UserDetails> GetAccountDetails() override;
  base::Result<users::File> GetFileMetadata(const std::string& id) override;
  base::Result<std::vector<users::File>> ListDirectory(const std::string& id) override;
  base::Result<std::vector<users::DriveResponse>> ListDrives(const std::string& accountID) override;
  base::Result<std::unique_ptr<users::ReadStream>> ReadFile(const std::string& id) override;
  std::string_view Kind() const override { return kind_; }

 private:
  class reader;
  struct node {
    users::File record;
    std::string content;
    std::vector<std::string> children;  // paths, in insertion order
  };

  // The tree path an ID stands for ("" for the root).
  static std::string key(const std::string& id);
  std::string idOf(const std::string& path, bool listed) const;
  void ensureParents(const std::string& path);
  std::optional<base::Error> scriptedError(Op op, const std::string& path) const;
  void note(std::string call);

  IDs ids_;
  std::string kind_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, node> nodes_;  // guarded by mu_; "" is the root
  std::map<std::pair<Op, std::string>, base::Error> errors_;
  std::map<std::string, ReadScript> reads_;
  std::map<std::string, bool> released_;
  bool releasedAll_ = false;
  std::vector<std::string> calls_;
  int open_ = 0, maxOpen_ = 0, blocked_ = 0;
  std::map<std::string, int> closes_;
};

}  // namespace fakes
