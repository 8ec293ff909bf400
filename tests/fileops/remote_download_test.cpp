// Vault files onto a read-write SFTP drive: the target rules against a
// scripted client, and whole copies from the fake backend's vault onto a
// real sshd.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "agentcore/connection/morvane_backend.h"
#include "fakes/accounts/recording_conn.h"
#include "fakes/accounts/scripted_client.h"
#include "fakes/sshd/sshd_dial.h"
#include "fakes/sshd/sshd_fixture.h"
#include "fileops/remote_download.h"
#include "fileops/remote_operators.h"
#include "morvane/fixture.h"
#include "ssh/sftp.h"
#include "support/wait.h"
#include "users/sftp_clients.h"

namespace fileops {
namespace {

namespace stdfs = std::filesystem;
using fakes::ScriptedClient;

// The status code travels as the error's detail beside the text, so a missing file can still be
// told from other failures when the error is wrapped under another message.
base::Error notExist() {
  return base::Error("file does not exist").with_detail(std::make_shared<ssh::SFTPStatus>(ssh::kFxNoSuchFile));
}

// The drive component goes first and the rest is then cleaned, so dots cannot climb above the
// root: "Home-x\Docs\..\..\x" leaves "Docs/../../x", which becomes "x", and the name "n" gives
// "x/n". Characters such as blanks and percent signs pass through unescaped.
TEST(RemoteDownloadPath, JoinsUnderTheDriveRoot) {
  struct Case {
    const char *folder, *name, *want;
  } cases[] = {
      {"Home-x\\Docs\\..\\..\\x", "n", "x/n"}, {"Home-x", "a.txt", "a.txt"}, {"Home-x\\", "a", "a"},
      {"Home-x\\Docs\\sub", "a b%.txt", "Docs/sub/a b%.txt"}, {"Home-x/Docs/./", "f", "Docs/f"},
  };
  for (const auto& c : cases) {
    auto p = remoteDownloadPath(c.folder, c.name);
    ASSERT_TRUE(p) << c.folder;
    EXPECT_EQ(*p, c.want) << c.folder;
  }
  // A name has to be a single real path component. Dots and both kinds of separator are refused
  // rather than cleaned away, and an empty name has a code of its own.
  for (std::string bad : {".", "..", "a/b", "a\\b", "/"})
    EXPECT_EQ(remoteDownloadPath("Home-x", bad).error().code(), "invalid-file-name") << bad;
  EXPECT_EQ(remoteDownloadPath("Home-x", "").error().code(), "empty-file-name");
}

// A directory is refused whatever overwrite says, and an existing file only without it. A missing
// target lets the copy go on, also when that error is wrapped. Another look-up error stops the
// copy without overwrite, since the target may exist; with overwrite it is passed over.
TEST(CheckDownloadTarget, FiveOutcomes) {
  ScriptedClient c(ScriptedClient::IDs::SFTP, "SFTPRWClient");
  c.AddDir("dir");
  c.AddFile("file", "x");
  c.FailOn(ScriptedClient::Op::GetFileMetadata, "gone", notExist());
  c.FailOn(ScriptedClient::Op::GetFileMetadata, "wrapped",
           base::Error::wrapped_as("lstat: file does not exist", notExist()));
  c.FailOn(ScriptedClient::Op::GetFileMetadata, "broken", base::Error("sftp: connection lost"));
  struct Case {
    const char* target;
    bool overwrite;
    const char* want;  // "" for go on
  } cases[] = {
      {"dir", false, "[is-directory]: path refers to a directory"},
      {"dir", true, "[is-directory]: path refers to a directory"},
      {"file", false, "[file-exists]: File already exists at destination"},
      {"file", true, ""},
      {"gone", false, ""},
      {"wrapped", false, ""},
      {"broken", false, "sftp: connection lost"},
      {"broken", true, ""},
  };
  for (const auto& k : cases) {
    auto st = checkDownloadTarget(c, k.target, k.overwrite);
    // A good status is turned into "", so one comparison covers both the refusals and the cases
    // that go on.
    EXPECT_EQ(st ? "" : st.error().text(), k.want) << k.target << " " << k.overwrite;
  }
}

// The vault ID names no file either, so if the name check came later, the client or the connection
// would have recorded something, or another error would come back.
TEST(RemoteDownload, NameChecksComeBeforeAnyCall) {
  auto client = std::make_shared<ScriptedClient>(ScriptedClient::IDs::SFTP, "SFTPRWClient");
  auto conn = std::make_shared<fakes::RecordingConn>();
  auto down = NewRemoteDownloader(client);
  for (std::string name : {"", "..", "a/b"}) {
    auto r = down->DownloadFile(conn->RequestContext(), "SFTP-u@h:22\\in", name, "no-such-file", "s", {}, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), name.empty() ? "empty-file-name" : "invalid-file-name");
  }
  EXPECT_TRUE(client->Calls().empty());
  EXPECT_TRUE(conn->Chunks().empty());
}

// The seed makes a body repeatable between runs. Each character keeps only the low byte of a
// generated number, so zero bytes and line ends occur and a copy in text mode would show.
std::string randomBody(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(g());
  return s;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string("<none>");
}

class stringReader final : public morvane::ByteReader {
 public:
  explicit stringReader(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> read(char* out, size_t n) override {
    // The count is cut to what is left, so a read at the end copies nothing and returns 0.
    n = std::min(n, s_.size() - off_);
    std::copy_n(s_.data() + off_, n, out);
    off_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

// SetUp gives the backend this same chunk size, so the chunk counts and the chunk numbers in
// request paths follow from the body sizes: chunk 1 begins at byte 65536.
constexpr int64_t kChunk = 65536;

// The fake backend's vault, a real sshd running the server's own sftp
// program, and the read-write client over it rooted at the drive folder.
class SFTPDownload : public morvane::testing::BackendTest {
 protected:
  SFTPDownload() : sshd_(fakes::SshdFixture::Options{.sftpSubsystem = "/usr/lib/openssh/sftp-server"}) {}

  void SetUp() override {
    BackendTest::SetUp();
    std::string why = sshd_.Start();
    // Start answers with the reason it could not run, or an empty string on success. A machine
    // without a usable sshd skips these tests instead of failing them.
    if (!why.empty()) GTEST_SKIP() << why;
    drive_ = sshd_.Home() + "/drive";
    stdfs::create_directories(drive_ + "/in");
    // The test process made these folders, so they are handed to the sshd user, who must be able
    // to create files in them.
    for (auto p : {drive_, drive_ + "/in"}) ASSERT_EQ(::chown(p.c_str(), sshd_.Uid(), sshd_.Uid()), 0);
    base::json::Value cfg = {{"chunk_size", kChunk}};
    // The chunk size has to be set before a test uploads its first vault file.
    ASSERT_TRUE(fake().control_call("POST", "/vault/config", &cfg));
    conn_ = std::make_shared<fakes::RecordingConn>();
    conn_->SetBackend(std::make_shared<agentcore::connection::MorvaneBackend>(client()));
  }
  void TearDown() override {
    // A process held by SIGSTOP does not act on a normal termination signal until it is continued,
    // so it is woken here, before the sshd fixture is destroyed.
    for (pid_t p : stopped_) ::kill(p, SIGCONT);
  }

  // Each call dials its own SSH session and roots the client at the drive folder, so operators see
  // paths relative to it. A failure is recorded and gives null, which callers must assert on
  // before going further. The time-out is per request and is shortened by the test with the silent
  // server.
  std::shared_ptr<users::OAuthClient> Connect(std::chrono::milliseconds requestTimeout = std::chrono::seconds(60)) {
    auto s = ssh::Session::Dial(fakes::DialOptionsFor(sshd_));
    EXPECT_TRUE(s) << s.error().text();
    if (!s) return nullptr;
    users::SFTPClientOptions co;
    co.sftp.requestTimeout = requestTimeout;
    auto c = users::NewSFTPRWClient(std::move(*s), drive_, co);
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : nullptr;
  }

  // The read-write drive's operator over the client.
  FileOperatorPtr Operator(std::shared_ptr<users::OAuthClient> c) {
    auto user = std::make_shared<users::User>(users::User{"zrtest@127.0.0.1:22", {}, std::move(c)});
    RemoteTransfers t;
    // Only the downloader is supplied, as nothing in this fixture uploads through the operator.
    t.newDownloader = NewRemoteDownloader;
    return NewSFTPRWFileOperator(user, t);
  }

  // A vault file of body under a fresh key; gives its ID.
  std::string VaultFile(const std::string& body) {
    // The seed is fixed, so every call gives the same 32 bytes. That lets one Key() serve all the
    // vault files of a test, even those made before the latest call.
    key_ = randomBody(32, 7);
    morvane::types::NewFileSpec spec;
    spec.Name = "v.bin";
    spec.Size = static_cast<int64_t>(body.size());
    auto info = client()->CreateFile(spec);
    EXPECT_TRUE(info) << info.error().text();
    if (!info) return "";
    morvane::UploadFileOpts up;
    up.FileInfo = *info;
    up.FileID = info->ID;
    up.Source = std::make_shared<stringReader>(body);
    up.Key = base::Bytes(key_.begin(), key_.end());
    // The file record is created first because the upload needs the ID and the info it returns. A
    // failed upload is recorded, but the ID is still returned.
    auto sent = client()->UploadFile(up);
    EXPECT_TRUE(sent) << sent.error().text();
    return info->ID;
  }
  base::Bytes Key() const { return base::Bytes(key_.begin(), key_.end()); }

  void Put(const std::string& rel, const std::string& body) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before its owner is changed.
    std::ofstream(drive_ + "/" + rel, std::ios::binary) << body;
    ASSERT_EQ(::chown((drive_ + "/" + rel).c_str(), sshd_.Uid(), sshd_.Uid()), 0);
  }
  // Every entry is returned, sorted because directory order is unspecified. Comparing the whole
  // list therefore also shows that a copy left no partial or temporary file behind.
  std::vector<std::string> Names(const std::string& rel) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(drive_ + "/" + rel)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fakes::SshdFixture sshd_;
  std::string drive_;
  std::string key_;
  std::shared_ptr<fakes::RecordingConn> conn_;
  // Processes a test has frozen; TearDown continues each one.
  std::vector<pid_t> stopped_;
};

TEST_F(SFTPDownload, CopiesTheVaultFileWhole) {
  // 3 * 65536 + 5 is 196613 bytes: three full chunks and a last one of 5 bytes, hence the count of
  // 4 below.
  std::string body = randomBody(3 * kChunk + 5, 1);
  std::string id = VaultFile(body);
  auto c = Connect();
  ASSERT_TRUE(c);
  auto op = Operator(c);
  auto r = op->DownloadFile(conn_->RequestContext(), "SFTP-zrtest\\in", "copy.bin", id, "sess-1", Key(), false, false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(slurp(drive_ + "/in/copy.bin"), body);
  EXPECT_EQ(Names("in"), std::vector<std::string>{"copy.bin"});
  EXPECT_EQ(r->BytesTotal, static_cast<int64_t>(body.size()));
  EXPECT_EQ(r->ChunksTotal, 4);
  EXPECT_EQ(r->BytesTransferred, static_cast<int64_t>(body.size()));
  EXPECT_EQ(r->ChunksTransferred, 4);
  EXPECT_EQ(r->Progress, 1.0);
  EXPECT_EQ(r->Type, "");

  // One copy uses one stream, framed by an open and a close chunk, and the last statistics sent on
  // it already show the finished state.
  ASSERT_EQ(conn_->Streams().size(), 1u);
  auto chunks = conn_->ChunksOf(conn_->Streams()[0]);
  EXPECT_EQ(chunks.front().chunk.Status, agentcore::connection::chunkOpen);
  EXPECT_EQ(chunks.back().chunk.Status, agentcore::connection::chunkClose);
  auto sent = conn_->Messages<FileTransferStats>(conn_->Streams()[0]);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().Progress, 1.0);
  // The session argument reaches the backend as a cookie on each file read. The log also holds the
  // upload's requests, which is why it is filtered.
  for (const auto& req : requests())
    if (req.method == "GET" && req.path.starts_with("/files/")) {
      EXPECT_EQ(req.cookie, "MV_AUTH=sess-1") << req.path;
    }
}

// With no bytes to move, progress stays at 0.0 although the copy succeeded, so a caller cannot
// take 1.0 as the only sign of success. The target must still be created.
TEST_F(SFTPDownload, AnEmptyVaultFileGivesAnEmptyTargetAndZeroCounts) {
  std::string id = VaultFile("");
  auto c = Connect();
  ASSERT_TRUE(c);
  auto r = Operator(c)->DownloadFile(conn_->RequestContext(), "SFTP-zrtest\\in", "empty", id, "s", Key(), false, false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->BytesTransferred, 0);
  EXPECT_EQ(r->ChunksTransferred, 0);
  EXPECT_EQ(r->Progress, 0.0);
  EXPECT_EQ(slurp(drive_ + "/in/empty"), "");
  EXPECT_EQ(Names("in"), std::vector<std::string>{"empty"});
}

// The first chunk is fetched beside the opening steps, once; a fetch
// refused there is made again by the download, with its retries.
TEST_F(SFTPDownload, TheFirstChunkIsFetchedOnce) {
  auto c = Connect();
  ASSERT_TRUE(c);
  auto op = Operator(c);
  // The first two sizes fit one chunk, just under and exactly full, while 2 * 65536 + 1 needs
  // three. One refusal followed by a pass makes two fetches of chunk 0; without a refusal there
  // must be only one, even though the chunk is asked for early.
  struct Case {
    std::string name;
    int64_t size;
    int refusals;  // 500s before the chunk passes
    int fetches;
  } cases[] = {{"once", kChunk - 7, 0, 1}, {"again", kChunk, 1, 2}, {"three", 2 * kChunk + 1, 0, 1}};
  for (const auto& k : cases) {
    std::string body = randomBody(static_cast<size_t>(k.size), 5);
    std::string id = VaultFile(body);
    base::json::Value responses = base::json::Value::array();
    for (int i = 0; i < k.refusals; ++i) responses.push_back({{"status", 500}});
    responses.push_back({{"pass", true}});
    // The path holds the ID of this round's file, so the rule and the count below do not mix with
    // other rounds, although the request log keeps growing.
    rule({{"method", "GET"}, {"path", "/files/" + id + "/0"}, {"responses", responses}});
    auto r = op->DownloadFile(conn_->RequestContext(), "SFTP-zrtest\\in", k.name, id, "s", Key(), false, false);
    ASSERT_TRUE(r) << k.name << ": " << r.error().text();
    EXPECT_EQ(slurp(drive_ + "/in/" + k.name), body) << k.name;
    int fetched = 0;
    for (const auto& req : requests()) fetched += req.method == "GET" && req.path == "/files/" + id + "/0";
    EXPECT_EQ(fetched, k.fetches) << k.name;
  }
  EXPECT_EQ(Names("in"), (std::vector<std::string>{"again", "once", "three"}));
}

TEST_F(SFTPDownload, OverwriteRules) {
  std::string id = VaultFile("new content");
  auto c = Connect();
  ASSERT_TRUE(c);
  auto op = Operator(c);
  Put("in/f.txt", "old content");
  stdfs::create_directory(drive_ + "/in/sub");
  auto ctx = conn_->RequestContext();

  // Without overwrite the existing file wins, and its content is read back to show that it was not
  // touched before the refusal.
  auto kept = op->DownloadFile(ctx, "SFTP-zrtest\\in", "f.txt", id, "s", Key(), false, false);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().code(), "file-exists");
  EXPECT_EQ(slurp(drive_ + "/in/f.txt"), "old content");
  for (bool overwrite : {false, true})
    EXPECT_EQ(op->DownloadFile(ctx, "SFTP-zrtest\\in", "sub", id, "s", Key(), overwrite, false).error().code(),
              "is-directory");
  // All three refusals came from the target check, which runs before a stream is opened, so the
  // page sees no started transfer.
  EXPECT_TRUE(conn_->Streams().empty());

  auto replaced = op->DownloadFile(ctx, "SFTP-zrtest\\in", "f.txt", id, "s", Key(), true, false);
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_EQ(slurp(drive_ + "/in/f.txt"), "new content");
  EXPECT_EQ(Names("in"), (std::vector<std::string>{"f.txt", "sub"}));
}

// Several requests at once, as a page may send them: every file lands once,
// whole, in its own folder; a refused or failed copy answers its error and
// leaves nothing beside the files.
TEST_F(SFTPDownload, FilesInFlightLandOnceInTheirFolders) {
  // Twelve files go round three folders, four to each, while four threads share one operator, one
  // client and one request context.
  const std::vector<std::string> folders = {"in/a", "in/b", "in/c"};
  for (const auto& f : folders) {
    stdfs::create_directories(drive_ + "/" + f);
    ASSERT_EQ(::chown((drive_ + "/" + f).c_str(), sshd_.Uid(), sshd_.Uid()), 0);
  }
  std::vector<std::string> bodies, ids;
  for (int i = 0; i < 12; ++i) {
    // Sizes run from 1 byte to 99001. Files 0 to 7 fit one chunk (file 7 has 63001 bytes) and
    // files 8 to 11 need two, so both kinds are in flight together.
    bodies.push_back(randomBody(static_cast<size_t>(i) * 9000 + 1, 10 + i));
    ids.push_back(VaultFile(bodies.back()));
  }
  auto c = Connect();
  ASSERT_TRUE(c);
  auto op = Operator(c);
  auto ctx = conn_->RequestContext();
  auto folderOf = [&](size_t i) { return folders[i % folders.size()]; };
  auto drivePath = [](std::string rel) {
    std::replace(rel.begin(), rel.end(), '/', '\\');
    return "SFTP-zrtest\\" + rel;
  };
  std::vector<std::thread> workers;
  for (size_t w = 0; w < 4; ++w)
    workers.emplace_back([&, w] {
      // Worker w takes every fourth file. As folders repeat every three, each worker visits all of
      // them: worker 0 copies files 0, 4 and 8 into the first, second and third folder.
      for (size_t i = w; i < ids.size(); i += 4) {
        auto r = op->DownloadFile(ctx, drivePath(folderOf(i)), "f" + std::to_string(i), ids[i], "s", Key(), false,
                                  false);
        EXPECT_TRUE(r) << i << ": " << r.error().text();
      }
    });
  // All workers must be done before the folders are listed, or files still being written would
  // show up or be missed.
  for (auto& t : workers) t.join();
  for (size_t f = 0; f < folders.size(); ++f) {
    std::vector<std::string> want;
    for (size_t i = f; i < ids.size(); i += folders.size()) want.push_back("f" + std::to_string(i));
    // The names sort as text, as in Names(): the second folder reads f1, f10, f4, f7.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Names(folders[f]), want) << folders[f];
  }
  for (size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(slurp(drive_ + "/" + folderOf(i) + "/f" + std::to_string(i)), bodies[i]) << i;

  // A one-chunk file whose chunk the backend refuses fails, too.
  rule({{"method", "GET"}, {"path", "/files/" + ids[2] + "/0"}, {"responses", {{{"status", 404}}}}});
  // The rule above is set only after the parallel copies, as file 2 had to arrive then. These
  // cases cover a taken name, an unknown vault file with and without overwrite, and a refused
  // chunk. After each one the folder must still hold just its four files.
  struct Refused {
    std::string name, id;
    bool overwrite;
    std::string code;  // empty: the backend's own error
  } refused[] = {
      {"f0", ids[1], false, "file-exists"},
      {"new", "no-such-vault-file", true, ""},
      {"new", "no-such-vault-file", false, ""},
      {"new", ids[2], false, ""},
  };
  for (const auto& k : refused) {
    auto r = op->DownloadFile(ctx, drivePath("in/a"), k.name, k.id, "s", Key(), k.overwrite, false);
    ASSERT_FALSE(r) << k.name << " " << k.id;
    if (!k.code.empty()) {
      EXPECT_EQ(r.error().code(), k.code);
    }
    EXPECT_EQ(Names("in/a"), (std::vector<std::string>{"f0", "f3", "f6", "f9"})) << k.name << " " << k.id;
  }
  EXPECT_EQ(slurp(drive_ + "/in/a/f0"), bodies[0]);
}

// The middle one of three chunks is refused, so the copy fails after it has started. The old file
// may be replaced only once the new content is complete, and the last message on the stream has to
// carry the error.
TEST_F(SFTPDownload, AFailingChunkLeavesTheOldFile) {
  std::string id = VaultFile(randomBody(3 * kChunk, 2));
  rule({{"method", "GET"}, {"path", "/files/" + id + "/1"}, {"responses", {{{"status", 500}}}}});
  auto c = Connect();
  ASSERT_TRUE(c);
  Put("in/f.bin", "old bytes");
  auto r = Operator(c)->DownloadFile(conn_->RequestContext(), "SFTP-zrtest\\in", "f.bin", id, "s", Key(), true, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(slurp(drive_ + "/in/f.bin"), "old bytes");
  EXPECT_EQ(Names("in"), std::vector<std::string>{"f.bin"});
  auto sent = conn_->Messages<FileTransferStats>(conn_->Streams().at(0));
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent.back().Error);
}

TEST_F(SFTPDownload, ATargetThatAppearsMeanwhileIsKept) {
  // Two chunks: a one-chunk file's chunk is fetched before the stream opens.
  std::string id = VaultFile(randomBody(kChunk + 5, 4));
  // The second chunk comes late enough for the other file to land first,
  // also on a loaded machine.
  rule({{"method", "GET"}, {"path", "/files/" + id + "/1"}, {"responses", {{{"delay_ms", 2000}, {"pass", true}}}}});
  auto c = Connect();
  ASSERT_TRUE(c);
  std::thread other([&] {
    // OverwriteRules shows that a refused target opens no stream, so a recorded chunk means the
    // first target check has passed. Only then is the other file put in place.
    test_support::waitUntil([&] { return !conn_->Chunks().empty(); });
    Put("in/late.txt", "someone else's");
  });
  auto r = Operator(c)->DownloadFile(conn_->RequestContext(), "SFTP-zrtest\\in", "late.txt", id, "s", Key(), false,
                                     false);
  // The thread is joined before the first assertion that can return, because destroying a joinable
  // thread ends the program.
  other.join();
  ASSERT_FALSE(r);
  // The first check found nothing at this path, so the refusal has to come from the end of the
  // copy, which may not replace a file without overwrite.
  EXPECT_EQ(r.error().code(), "file-exists");
  EXPECT_EQ(slurp(drive_ + "/in/late.txt"), "someone else's");
  EXPECT_EQ(Names("in"), std::vector<std::string>{"late.txt"});
}

// Mode 0555 lets the server look into the folder but not create in it, so the target check passes
// and creating the file fails. The mode is put back before any result is asserted, so an early
// return cannot leave the folder read-only.
TEST_F(SFTPDownload, AnUncreatableTargetOpensAndClosesTheStreamEmpty) {
  std::string id = VaultFile("x");
  ::chmod((drive_ + "/in").c_str(), 0555);
  auto c = Connect();
  ASSERT_TRUE(c);
  auto r = Operator(c)->DownloadFile(conn_->RequestContext(), "SFTP-zrtest\\in", "f", id, "s", Key(), false, false);
  ::chmod((drive_ + "/in").c_str(), 0755);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "permission denied");
  ASSERT_EQ(conn_->Streams().size(), 1u);
  auto chunks = conn_->ChunksOf(conn_->Streams()[0]);
  // Open and close are all there is: no statistics are sent for a copy that never got a file to
  // write to.
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].chunk.Status, agentcore::connection::chunkOpen);
  EXPECT_EQ(chunks[1].chunk.Status, agentcore::connection::chunkClose);
  EXPECT_TRUE(Names("in").empty());
}

TEST_F(SFTPDownload, ASilentServerFailsWithinTheTimeOut) {
  std::string id = VaultFile(randomBody(2 * kChunk, 3));
  auto c = Connect(std::chrono::milliseconds(300));
  ASSERT_TRUE(c);
  // The sftp process belongs to the connection, so it is looked up after Connect. Storing it in
  // the member first means that TearDown wakes it even if an assertion below returns early.
  stopped_ = sshd_.SubsystemProcesses();
  ASSERT_EQ(stopped_.size(), 1u);
  // Stopping the process, unlike killing it, leaves the connection open. The client gets no
  // disconnect to react to, and only its own 300 ms limit can end the request.
  ASSERT_EQ(::kill(stopped_[0], SIGSTOP), 0);
  auto r = Operator(c)->DownloadFile(conn_->RequestContext(), "SFTP-zrtest\\in", "f", id, "s", Key(), true, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sftp: no reply from the server within 300ms");
}

}  // namespace
}  // namespace fileops
