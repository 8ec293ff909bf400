/*
 * Checks the operators that stand between drive paths and an account's client, without any
 * network. A recording client and recording transfers write down what reaches them, so the tests
 * can compare exact calls and prove that refused operations make none. Reads go to the client with
 * the drive component cut off, while uploads and downloads go to the transfer objects with the
 * path as given. Operators are built either straight from a factory, which accepts one kind of
 * client, or through the registry, which finds the account from a drive's metadata.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "agentcore/files/fileops/errors.h"
#include "fileops/remote_operators.h"
#include "fileops/remote_path.h"
#include "vmcontrol/drives/drive.h"
#include "vmcontrol/log_capture.h"

namespace fileops {
namespace {

using agentcore::files::File;
using vmcontrol::testing::LogCapture;

// Everything up to the first separator is dropped and backslashes become slashes, but nothing is
// cleaned: ".." stays, and "SFTP-u@h:22\a\\b\" gives "a//b/" with its double and trailing slash. A
// path that is only a drive name becomes empty, which stands for the root.
TEST(CleanRemoteDrivePath, DropsTheDriveComponentOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"Home-x\\Docs\\a.txt", "Docs/a.txt"}, {"Home-x", ""},           {"Home-x\\", ""},
      {"/Docs", "Docs"},                     {"Home-x\\Docs\\..\\b", "Docs/../b"},
      {"SFTP-u@h:22\\a\\\\b\\", "a//b/"},    {"", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(cleanRemoteDrivePath(in), out) << in;
}

// Records every call; answers from a script.
class RecordingClient : public users::OAuthClient {
 public:
  explicit RecordingClient(std::string kind) : kind_(std::move(kind)) {}
  base::Result<std::unique_ptr<users::WriteStream>> CreateFile(const std::string& p) override {
    note("CreateFile " + p);
    return base::fail("unused");
  }
  base::Result<users::UserDetails> GetAccountDetails() override {
    note("GetAccountDetails");
    return users::UserDetails{};
  }
  // The path comes back as the file's ID, so a test can read off what the operator passed on. Only
  // the exact path "missing" fails.
  base::Result<File> GetFileMetadata(const std::string& p) override {
    note("GetFileMetadata " + p);
    if (p == "missing") return base::fail("file does not exist");
    return File{.ID = p};
  }
  base::Result<std::vector<File>> ListDirectory(const std::string& p) override {
    note("ListDirectory " + p);
    // The entries are out of order on purpose, so an operator that sorted them would be noticed.
    return std::vector<File>{File{.ID = "z"}, File{.ID = "a"}};
  }
  base::Result<std::vector<users::DriveResponse>> ListDrives(const std::string& id) override {
    note("ListDrives " + id);
    return std::vector<users::DriveResponse>{};
  }
  base::Result<std::unique_ptr<users::ReadStream>> ReadFile(const std::string& p) override {
    note("ReadFile " + p);
    return base::fail("unused");
  }
  // Asking for the kind is not recorded, so code may check it while a test still expects an empty
  // call list.
  std::string_view Kind() const override { return kind_; }

  // Returns a copy taken under the lock, so the caller can compare it while further calls are
  // being recorded.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void note(std::string c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }

 private:
  std::string kind_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// The name and type are the same for every account here; only the client differs. The client may
// be null when just the account's metadata is wanted.
users::UserPtr account(std::shared_ptr<users::OAuthClient> c) {
  return std::make_shared<users::User>(users::User{"u@h:22", {"u", "u", "", "", "sftpreadwrite"}, std::move(c)});
}

struct FakeTransfers {
  // The list is shared between this struct and each uploader and downloader made from it, so calls
  // stay readable after an operator has dropped its transfer object.
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
  RemoteTransfers make() {
    struct Up : RemoteUploader {
      std::shared_ptr<std::vector<std::string>> seen;
      base::Result<UploadTargets> Scan(const base::Context&, const std::vector<std::string>& paths) override {
        // Only the first path is recorded, and at() throws on an empty list, so callers have to
        // pass at least one.
        seen->push_back("scan " + paths.at(0));
        return UploadTargets{};
      }
      base::Result<TransferStats> Upload(const base::Context&, const std::string& path, const std::string& project,
                                         const std::string& parent, const std::string& session,
                                         base::Channel<TransferStats>*) override {
        // The session is recorded here but left out of the download entry below, so only uploads
        // can show that it was handed on.
        seen->push_back("upload " + path + " " + project + " " + parent + " " + session);
        return TransferStats{};
      }
    };
    struct Down : RemoteDownloader {
      std::shared_ptr<std::vector<std::string>> seen;
      base::Result<FileTransferStats> DownloadFile(const base::Context&, const std::string& folder,
                                                   const std::string& name, const std::string& id,
                                                   const std::string&, const base::Bytes&, bool) override {
        seen->push_back("download " + folder + " " + name + " " + id);
        return FileTransferStats{};
      }
    };
    // The lambdas capture this local pointer instead of the struct itself, so the transfers remain
    // valid even if they outlive it.
    auto s = seen;
    return RemoteTransfers{[s](auto) {
                             auto u = std::make_unique<Up>();
                             u->seen = s;
                             return std::unique_ptr<RemoteUploader>(std::move(u));
                           },
                           [s](auto) {
                             auto d = std::make_unique<Down>();
                             d->seen = s;
                             return std::unique_ptr<RemoteDownloader>(std::move(d));
                           }};
  }
};

// For a plain status the text is compared with the shared error as well; the overload for results
// compares only the code.
void expectDestReadOnly(const base::Status& st, const char* what) {
  ASSERT_FALSE(st) << what;
  EXPECT_EQ(st.error().code(), "dest-read-only") << what;
  EXPECT_EQ(st.error().text(), agentcore::files::fileops::ErrDestReadOnly().text()) << what;
}
template <class T>
void expectDestReadOnly(const base::Result<T>& r, const char* what) {
  ASSERT_FALSE(r) << what;
  EXPECT_EQ(r.error().code(), "dest-read-only") << what;
}

TEST(RemoteOperators, RefusedOperationsNeverTouchTheClient) {
  FakeTransfers t;
  // The same list of operations is refused for both kinds of account, so read-write here does not
  // mean that ordinary file changes are allowed. Only DownloadFile tells the two apart.
  for (bool rw : {false, true}) {
    auto client = std::make_shared<RecordingClient>(rw ? "SFTPRWClient" : "SFTPROClient");
    auto op = rw ? NewSFTPRWFileOperator(account(client), t.make()) : NewSFTPROFileOperator(account(client), t.make());
    ASSERT_TRUE(op);
    auto ctx = base::Context::background();
    // This call has no error to return, so its refusal shows as an empty string.
    EXPECT_EQ(op->AddExecutableExtension(ctx, "SFTP-x\\a", false), "");
    expectDestReadOnly(op->ApplyPermission(ctx, "p", false, {}, false, true), "ApplyPermission");
    expectDestReadOnly(op->ApplySystemPermissions(ctx, "p", false), "ApplySystemPermissions");
    expectDestReadOnly(op->Create(ctx, "d", "n", "overwrite", false), "Create");
    expectDestReadOnly(op->CreateDirectory(ctx, "d", "n", false), "CreateDirectory");
    expectDestReadOnly(op->CreateSymlink(ctx, "a", "b", false), "CreateSymlink");
    expectDestReadOnly(op->Delete(ctx, "p", true, false), "Delete");
    expectDestReadOnly(op->HideFile(ctx, "p", false), "HideFile");
    expectDestReadOnly(op->Move(ctx, "a", "b", false), "Move");
    // Reading content is refused too, although GetFile and ListDirectory are served.
    expectDestReadOnly(op->Read(ctx, "SFTP-x\\a", 0, 0, false), "Read");
    expectDestReadOnly(op->Rename(ctx, "a", "b", false), "Rename");
    expectDestReadOnly(op->ResetPermissions(ctx, "p", false), "ResetPermissions");
    expectDestReadOnly(op->UnhideFile(ctx, "p", false), "UnhideFile");
    expectDestReadOnly(op->Write(ctx, "p", "overwrite", {}, false), "Write");
    if (!rw) expectDestReadOnly(op->DownloadFile(ctx, "", "", "unknown", "s", {}, false, false), "DownloadFile");
    // The refusals must be decided in the operator itself: even a metadata look-up beforehand
    // would leave an entry here.
    EXPECT_TRUE(client->calls().empty()) << rw;
  }
  EXPECT_TRUE(t.seen->empty());
}

TEST(RemoteOperators, ReadsGoToTheClientWithTheCleanedPath) {
  FakeTransfers t;
  auto client = std::make_shared<RecordingClient>("SFTPRWClient");
  auto op = NewSFTPRWFileOperator(account(client), t.make());
  ASSERT_TRUE(op);
  auto ctx = base::Context::background();
  // The ".." is left for the client to resolve; the operator removes nothing but the drive
  // component.
  EXPECT_EQ(op->GetFile(ctx, "SFTP-u@h:22\\Docs\\..\\b", false)->ID, "Docs/../b");
  // The path is the drive root, so the client gets an empty string, recorded below as
  // "ListDirectory " with nothing after the blank.
  auto list = op->ListDirectory(ctx, "SFTP-u@h:22\\", true, false);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].ID, "z");  // the client's order
  auto missing = op->GetFile(ctx, "SFTP-u@h:22\\missing", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "file does not exist");  // unchanged
  EXPECT_EQ(client->calls(), (std::vector<std::string>{"GetFileMetadata Docs/../b", "ListDirectory ",
                                                       "GetFileMetadata missing"}));

  // Transfers receive the full drive path, unlike the reads above. The upload's name argument goes
  // no further than the operator, which is why "ignored-name" is absent from the expected entries.
  ASSERT_TRUE(op->ScanUploadTargets(ctx, {"SFTP-u@h:22\\a"}, true, false));
  ASSERT_TRUE(op->Upload(ctx, "SFTP-u@h:22\\a", "ignored-name", "proj", "dir1", "sess", nullptr, false));
  ASSERT_TRUE(op->DownloadFile(ctx, "SFTP-u@h:22\\in", "f.txt", "vf1", "sess", {}, false, false));
  EXPECT_EQ(*t.seen, (std::vector<std::string>{"scan SFTP-u@h:22\\a", "upload SFTP-u@h:22\\a proj dir1 sess",
                                               "download SFTP-u@h:22\\in f.txt vf1"}));

  // An operator can be built without any transfers. The gap is reported only when one is asked
  // for, as an error and not as a crash on an empty function.
  auto bare = NewSFTPRWFileOperator(account(client), RemoteTransfers{});
  auto none = bare->Upload(ctx, "SFTP-u@h:22\\a", "", "", "", "", nullptr, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "remote transfers are not available");
}

TEST(RemoteOperators, FactoriesAcceptOnlyTheirClientKind) {
  // The factories share one signature, so a row can pair each with the client kind it accepts and
  // the start of its complaint.
  struct Row {
    FileOperatorPtr (*make)(const users::UserPtr&, const RemoteTransfers&);
    const char* kind;
    const char* log;
  } rows[] = {
      {NewOneDriveOperator, "OneDriveClient", "invalid metadata for onedrive fileops"},
      {NewDropBoxOperator, "DropboxClient", "invalid metadata for dropbox fileops"},
      {NewBoxOperator, "BoxClient", "invalid metadata for box fileops"},
      {NewGoogleDriveOperator, "GoogleClient", "invalid metadata for googledrive fileops"},
      {NewSFTPROFileOperator, "SFTPROClient", "invalid metadata for sftp fileops"},
      {NewSFTPRWFileOperator, "SFTPRWClient", "invalid metadata for sftp fileops"},
  };
  for (const auto& row : rows) {
    EXPECT_TRUE(row.make(account(std::make_shared<RecordingClient>(row.kind)), {})) << row.kind;
    // Capturing begins after the successful build, so the two lines expected below come from the
    // two refusals alone: the wrong kind and the null account.
    LogCapture log(agentcore::logger::LogLevel::Error);
    // The read-write factory refuses the read-only client and the reverse.
    std::string other = std::string(row.kind) == "SFTPRWClient" ? "SFTPROClient" : "SFTPRWClient";
    // The kind is compared exactly. Even the two SFTP kinds are not interchangeable, though both
    // log the same message.
    EXPECT_FALSE(row.make(account(std::make_shared<RecordingClient>(other)), {})) << row.kind;
    EXPECT_FALSE(row.make(nullptr, {})) << row.kind;
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << row.kind;
    EXPECT_TRUE(LogCapture::Has(lines[0], row.log)) << lines[0];
  }
}

TEST(RemoteOperators, RegistryFindsTheAccountByTheDriveMetadata) {
  auto accounts = users::NewUserManager();
  auto client = std::make_shared<RecordingClient>("SFTPROClient");
  ASSERT_TRUE(accounts->AddUser(account(client)));
  agentcore::files::fileops::FileOperatorRegistry registry;
  RegisterRemoteFileOperators(registry, accounts, {});

  // The metadata is encoded from an account without a client, so the operator's client can only
  // come from the registered account that it names. Its type says "sftpreadwrite", yet the
  // read-only operator is built, because the registered client's kind decides.
  auto meta = users::json_encode(*account(nullptr));
  auto op = registry.CreateFileOperator("sftpreadonly", meta);
  ASSERT_TRUE(op);
  auto ctx = base::Context::background();
  EXPECT_TRUE((*op)->ListDirectory(ctx, "SFTP-u@h:22", false, false));
  // The call arrived at the registered client, which shows that the look-up found that account.
  EXPECT_EQ(client->calls(), std::vector<std::string>{"ListDirectory "});

  // The wrong kind of account, or one no longer registered, builds nothing;
  // the drive answers the registry's error as it is.
  vmcontrol::drives::Drive d;
  d.ID = "drive-9";
  // The registered client is the read-only kind, so asking for the read-write operator with the
  // same metadata has to fail.
  d.DriveType = "sftpreadwrite";
  d.Metadata = meta;
  auto none = d.GetFileOperator(registry);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "fileoperator for drive type sftpreadwrite could not be made from the drive's metadata");
  // Accounts are looked up each time an operator is created, so removing one takes effect on the
  // next request, and metadata that worked before now builds nothing.
  accounts->RemoveUser("u@h:22");
  EXPECT_FALSE(registry.CreateFileOperator("sftpreadonly", meta));
  // Null metadata names no account and is answered with an error as well.
  EXPECT_FALSE(registry.CreateFileOperator("sftpreadonly", base::json::Value()));
}

}  // namespace
}  // namespace fileops
