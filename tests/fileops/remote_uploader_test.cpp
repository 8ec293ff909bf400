// The remote uploader over a scripted account client and the fake vault.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/text.h"
#include "fakes/accounts/scripted_client.h"
#include "fileops/remote_operators.h"
#include "fileops/uploader_env.h"
#include "vmcontrol/log_capture.h"

namespace fileops {
namespace {

using fakes::ScriptedClient;
using testing::UploaderEnv;
using vmcontrol::testing::LogCapture;

// A file record as a listing gives it.
users::File listedFile(std::string name, int64_t size) {
  // The size is whatever the test claims, so it can disagree with the content that AddEntry is
  // given beside it. ID stays empty.
  users::File f;
  f.Name = std::move(name);
  f.Type = agentcore::files::kTypeFile;
  f.Size = size;
  return f;
}

// Scan walks each path in turn and carries on after a failed one. Only when the last path fails is
// the whole scan an error.
TEST(RemoteScan, CountsRootsAndLogsAllButTheLastFailure) {
  auto c = std::make_shared<ScriptedClient>(ScriptedClient::IDs::Dropbox);
  c->AddFile("Docs/a.txt", "abc");
  c->AddFile("Docs/sub/b.bin", "12345");
  c->AddDir("Docs/empty");
  c->AddFile("top.txt", "tt");
  c->AddDir("broken");
  c->AddFile("broken/first.txt", "1");
  c->FailOn(ScriptedClient::Op::ListDirectory, "broken", base::Error("listing failed"));
  struct Case {
    const char* name;
    // An empty path is passed over without an error or a log line, as the first case shows. That
    // case adds up to 3 + 5 + 2 = 10 bytes, and its three folders include the root Docs.
    std::vector<std::string> paths;
    std::string error;  // "" for none
    // A folder is counted before it is listed, so "broken" appears here although its listing
    // fails, and the file inside it is never reached.
    std::vector<std::string> files, dirs;
    int64_t bytes;
    // The full set of expected failure lines: the count is compared too, so an extra one fails the
    // case. The error of a failing last path is both logged and returned.
    std::vector<std::string> logged;
  } cases[] = {
      {"a tree and a file; the roots count as directories",
       {"Home-x\\Docs", "", "Home-x\\top.txt"},
       "",
       {"Docs/a.txt", "Docs/sub/b.bin", "top.txt"},
       {"Docs", "Docs/sub", "Docs/empty"},
       10,
       {}},
      {"a file alone", {"Home-x\\top.txt"}, "", {"top.txt"}, {}, 2, {}},
      {"a failing first path is only logged",
       {"Home-x\\missing", "Home-x\\broken", "Home-x\\top.txt"},
       "",
       {"top.txt"},
       {"broken"},
       2,
       {"error walking 'missing': file does not exist: missing", "error walking 'broken': listing failed"}},
      {"a failing last path is the answer",
       {"Home-x\\top.txt", "Home-x\\missing"},
       "file does not exist: missing",
       {},
       {},
       0,
       {"error walking 'missing': file does not exist: missing"}},
  };
  for (const auto& k : cases) {
    // A new capture for each case keeps the lines of one case out of the count of the next.
    LogCapture log;
    auto r = newRemoteUploader(c)->Scan(base::Context::background(), k.paths);
    if (!k.error.empty()) {
      ASSERT_FALSE(r) << k.name;
      EXPECT_EQ(r.error().text(), k.error) << k.name;
    } else {
      ASSERT_TRUE(r) << k.name << ": " << r.error().text();
      EXPECT_EQ(r->FilePaths, k.files) << k.name;
      EXPECT_EQ(r->FolderPaths, k.dirs) << k.name;
      EXPECT_EQ(r->Totals.Type, "stats");
      EXPECT_EQ(r->Totals.TotalFiles, static_cast<int64_t>(k.files.size())) << k.name;
      EXPECT_EQ(r->Totals.TotalDirs, static_cast<int64_t>(k.dirs.size())) << k.name;
      EXPECT_EQ(r->Totals.TotalBytes, k.bytes) << k.name;
    }
    auto lines = log.lines();
    size_t errors = 0;
    for (const auto& l : lines) errors += LogCapture::Has(l, "error walking");
    EXPECT_EQ(errors, k.logged.size()) << k.name;
    for (const auto& want : k.logged) {
      bool found = false;
      for (const auto& l : lines) found = found || LogCapture::Has(l, want);
      EXPECT_TRUE(found) << k.name << ": " << want;
    }
  }
}

// A client whose folders list what the test's function gives for their ID;
// every entry is a folder named by its ID.
class ListingClient final : public users::OAuthClient {
 public:
  // The function is asked anew at every listing, so a test can describe a loop or a tree without
  // end that could never be built in memory.
  explicit ListingClient(std::function<std::vector<std::string>(const std::string&)> children)
      : children_(std::move(children)) {}
  base::Result<std::unique_ptr<users::WriteStream>> CreateFile(const std::string&) override {
    return base::fail("read-only");
  }
  base::Result<users::UserDetails> GetAccountDetails() override { return users::UserDetails{}; }
  // Every ID answers as a folder, so any path a test names can be the root of a walk.
  base::Result<users::File> GetFileMetadata(const std::string& id) override { return folder(id); }
  base::Result<std::vector<users::File>> ListDirectory(const std::string& id) override {
    std::vector<users::File> out;
    for (const auto& child : children_(id)) out.push_back(folder(child));
    return out;
  }
  base::Result<std::vector<users::DriveResponse>> ListDrives(const std::string&) override {
    return std::vector<users::DriveResponse>{};
  }
  base::Result<std::unique_ptr<users::ReadStream>> ReadFile(const std::string&) override {
    return base::fail("no content");
  }
  std::string_view Kind() const override { return "BoxClient"; }

 private:
  // ID and name are the same string, so an expected message reads the same whichever of the two
  // the walker quotes.
  static users::File folder(const std::string& id) {
    users::File f;
    f.ID = id;
    f.Name = id;
    f.Type = agentcore::files::kTypeDirectory;
    return f;
  }
  std::function<std::vector<std::string>(const std::string&)> children_;
};

// A walk must end on any listing. A folder that names itself or one of the folders above it is an
// error, and so is a folder beyond the depth limit, which catches trees whose IDs never repeat.
TEST(RemoteWalk, LoopsAndEndlessTreesEndTheWalk) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(const std::string&)> children;
    // The root is at depth 0. With a limit of 3, "loop/d", "loop/d/d" and "loop/d/d/d" are
    // accepted, and "loop/d/d/d/d", the fourth below the root, ends the walk.
    size_t depth;
    std::string error;
  } cases[] = {
      {"a folder that lists itself",
       [](const std::string& id) { return id == "loop" ? std::vector<std::string>{"other", id} : std::vector<std::string>{}; },
       kMaxWalkDepth,
       "the listing of \"loop\" names \"loop\", a folder it lies in"},
      {"a folder that lists one it lies in",
       [](const std::string& id) {
         return id == "loop" ? std::vector<std::string>{"loop/b"}
                : id == "loop/b" ? std::vector<std::string>{"loop/b/c"}
                : id == "loop/b/c" ? std::vector<std::string>{"loop"}
                                   : std::vector<std::string>{};
       },
       kMaxWalkDepth, "the listing of \"loop/b/c\" names \"loop\", a folder it lies in"},
      {"a new folder below every folder",
       [](const std::string& id) { return std::vector<std::string>{id + "/d"}; }, 3,
       "\"loop/d/d/d/d\" lies more than 3 folders below \"loop\""},
  };
  for (const auto& c : cases) {
    auto client = std::make_shared<ListingClient>(c.children);
    // The two loop cases run with the default limit, so it is the repeated ID that stops them and
    // not the depth.
    auto r = newRemoteUploader(client, UploaderDeps{.walkDepth = c.depth})
                 ->Scan(base::Context::background(), {"Box-x\\loop"});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }

  // Deep trees are walked on a stack of the walk's own, not the thread's.
  constexpr int kDeep = 200000;
  // A single chain: n0 lists n1, and so on down to n200000, which lists nothing. substr(1) drops
  // the letter to get the number back.
  auto deep = std::make_shared<ListingClient>([](const std::string& id) {
    int n = std::stoi(id.substr(1));
    return n < kDeep ? std::vector<std::string>{"n" + std::to_string(n + 1)} : std::vector<std::string>{};
  });
  // The limit equals the depth of the last folder, so this also shows that a folder exactly at the
  // limit is still accepted.
  auto r = newRemoteUploader(deep, UploaderDeps{.walkDepth = kDeep})->Scan(base::Context::background(), {"Box-x\\n0"});
  ASSERT_TRUE(r) << r.error().text();
  // The root counts as well: 200000 folders below n0 and n0 itself.
  EXPECT_EQ(r->Totals.TotalDirs, kDeep + 1);
}

class RemoteUpload : public UploaderEnv {
 protected:
  // Each test has its own fixture object and so its own client. Scripted reads, failures and
  // recorded calls do not carry over from one test to the next.
  std::shared_ptr<ScriptedClient> client_ = std::make_shared<ScriptedClient>(ScriptedClient::IDs::Dropbox);
};

// Holds every read open to see how many files are copied at the same time, then checks the totals
// sent while they finish.
TEST_F(RemoteUpload, FourFilesAtOnceAndOneTotalPerFileInOrder) {
  for (int i = 0; i < 10; ++i) {
    std::string p = "Docs/f" + std::to_string(i);
    client_->AddFile(p, std::string(static_cast<size_t>(i + 1), 'x'));
    // A blocked read stays open until ReleaseAll, so the reads pile up to the uploader's limit
    // instead of finishing one by one.
    client_->ScriptRead(p, {.block = true});
  }
  // f3 fails on opening and never holds a reader. Its place goes to another file, so four blocked
  // reads are still reached.
  client_->FailOn(ScriptedClient::Op::ReadFile, "Docs/f3", base::Error("boom"));
  auto up = newRemoteUploader(client_);
  Outcome out;
  // The upload cannot return while its reads are blocked, so it needs a thread of its own. out is
  // looked at only after the join.
  std::thread run([&] { out = upload(*up, "Home-x\\Docs"); });
  ASSERT_TRUE(client_->WaitBlocked(4));
  // No fifth read may start: a while of nothing is the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(client_->OpenReads(), 4);
  client_->ReleaseAll();
  run.join();
  // The peak over the whole run, which also covers the time after the release, when waiting files
  // take the freed places.
  EXPECT_EQ(client_->MaxOpenReads(), 4);

  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().text(), "Docs/f3: [unknown] boom");
  const auto* totals = out.result.error().find<UploadTotalsDetail>();
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->totals.TransferredFiles, 9);
  // The sizes run from 1 to 10 bytes and add up to 55. f3 would have been 4 of them, which leaves
  // 51.
  EXPECT_EQ(totals->totals.TransferredBytes, 55 - 4);
  // The failed file sends a total too, so there are ten messages for nine copied files.
  ASSERT_EQ(out.sent.size(), 10u);
  for (size_t i = 1; i < out.sent.size(); ++i) {
    // Files finish in any order, but the totals sent must never go back. Equal neighbours are
    // allowed, because the message for f3 adds neither a file nor a byte.
    EXPECT_GE(out.sent[i].TransferredBytes, out.sent[i - 1].TransferredBytes) << i;
    EXPECT_GE(out.sent[i].TransferredFiles, out.sent[i - 1].TransferredFiles) << i;
  }
  EXPECT_EQ(out.sent.back().Type, "overall");
  EXPECT_EQ(out.sent.back().TransferredFiles, 9);
  EXPECT_EQ(out.sent.back().TransferredBytes, 51);

  std::string docs = dirNamed(rootDir_, "Docs");
  ASSERT_FALSE(docs.empty());
  EXPECT_EQ(plainContent(fileNamed(docs, "f9")), std::string(10, 'x'));
  // f3 never got a reader, so there is nothing to close. Every other reader is closed exactly
  // once.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(client_->Closes("Docs/f" + std::to_string(i)), i == 3 ? 0 : 1) << i;
}

// A listing that fails below the root ends the walk, but files already handed over are completed
// and their own errors are kept.
TEST_F(RemoteUpload, ADeepListingErrorLetsStartedFilesFinish) {
  client_->AddFile("Docs/a.bin", "started");
  // Blocking a.bin makes sure it is still being copied when the walk reaches the folder that
  // cannot be listed.
  client_->ScriptRead("Docs/a.bin", {.block = true});
  client_->AddFile("Docs/b.bin", "bb");
  client_->FailOn(ScriptedClient::Op::ReadFile, "Docs/b.bin", base::Error("boom"));
  client_->AddDir("Docs/deep");
  client_->FailOn(ScriptedClient::Op::ListDirectory, "Docs/deep", base::Error("listing failed"));
  client_->AddFile("Docs/after.txt", "never");
  auto up = newRemoteUploader(client_);
  Outcome out;
  std::thread run([&] { out = upload(*up, "Home-x\\Docs"); });
  // Releasing any earlier could let a.bin finish before the listing is even asked for, and the
  // test would then prove nothing about files in progress.
  ASSERT_TRUE(client_->WaitCall("ListDirectory Docs/deep"));
  client_->ReleaseAll();
  run.join();

  ASSERT_FALSE(out.result);
  // The walk's error comes first and the file errors follow, one to a line. The walk's error has
  // no path in front.
  EXPECT_EQ(out.result.error().text(), "listing failed\nDocs/b.bin: [unknown] boom");
  const auto* totals = out.result.error().find<UploadTotalsDetail>();
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->totals.TransferredFiles, 1);
  EXPECT_EQ(totals->totals.TransferredBytes, 7);
  // One total each for a.bin and b.bin. The listing error sends none.
  EXPECT_EQ(out.sent.size(), 2u);
  std::string docs = dirNamed(rootDir_, "Docs");
  EXPECT_EQ(plainContent(fileNamed(docs, "a.bin")), "started");
  // The vault folder is made before the remote one is listed, so it exists although nothing could
  // be put into it.
  EXPECT_FALSE(dirNamed(docs, "deep").empty());
  // The walk stops at the failed listing, so the entry after it is not even opened.
  for (const auto& call : client_->Calls()) EXPECT_EQ(call.find("after.txt"), std::string::npos) << call;
}

TEST_F(RemoteUpload, WithoutAStreamTheFullSizeAndNoMessage) {
  client_->AddFile("solo.txt", "quiet content");
  // Progress is optional: when no stream can be had the file is copied all the same, and the
  // returned totals still count its full 13 bytes.
  rec_->RefuseStreams(true);
  auto out = upload(*newRemoteUploader(client_), "Home-x\\solo.txt");
  ASSERT_TRUE(out.result) << out.result.error().text();
  EXPECT_EQ(out.result->TransferredBytes, 13);
  EXPECT_EQ(out.result->TransferredFiles, 1);
  EXPECT_TRUE(rec_->Chunks().empty());
  EXPECT_EQ(plainContent(fileNamed(rootDir_, "solo.txt")), "quiet content");
  EXPECT_EQ(client_->Closes("solo.txt"), 1);
}

TEST_F(RemoteUpload, EmptyNamesTakeTheLastElementOfThePath) {
  users::File unnamed;
  unnamed.Type = agentcore::files::kTypeFile;
  // A negative size is not held against the content: three bytes are read here and the copy
  // succeeds.
  unnamed.Size = -1;
  // The record has no name, so the vault name has to come from the path: "x/inner.txt" gives
  // "inner.txt".
  client_->AddEntry("x/inner.txt", unnamed, "abc");
  // Nothing follows the backslash, so the whole account is copied.
  auto out = upload(*newRemoteUploader(client_), "Home-x\\");
  ASSERT_TRUE(out.result) << out.result.error().text();
  // The last element of an empty path is ".", and that becomes the name of the folder holding the
  // account's tree.
  std::string root = dirNamed(rootDir_, ".");
  ASSERT_FALSE(root.empty()) << entries(rootDir_).dump();
  std::string x = dirNamed(root, "x");
  ASSERT_FALSE(x.empty());
  EXPECT_EQ(plainContent(fileNamed(x, "inner.txt")), "abc");
}

TEST_F(RemoteUpload, TheListedSizeMustHoldAndTheReaderIsAlwaysClosed) {
  // The listing can be wrong in both directions: long.txt yields 10 bytes where 3 were listed, and
  // short.txt ends after 4 of its 10. whole.txt is the control that matches.
  client_->AddEntry("d/long.txt", listedFile("long.txt", 3), "0123456789");
  client_->AddFile("d/short.txt", "0123456789");
  client_->ScriptRead("d/short.txt", {.endAfter = 4});
  client_->AddFile("d/whole.txt", "0123456789");
  auto out = upload(*newRemoteUploader(client_), "Home-x\\d");
  ASSERT_FALSE(out.result);
  // Files finish in any order.
  auto lines = base::split(out.result.error().text(), '\n');
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"d/long.txt: [unknown] size changed during copy: listed 3, read 10",
                                             "d/short.txt: [unknown] size changed during copy: listed 10, read 4"}));
  // Exactly one close on each way out, whether the file was too long, too short or right.
  for (auto p : {"d/long.txt", "d/short.txt", "d/whole.txt"}) EXPECT_EQ(client_->Closes(p), 1) << p;
  // A file whose size did not hold must leave no entry in the vault folder.
  EXPECT_EQ(fileNamed(dirNamed(rootDir_, "d"), "long.txt"), "");

  // A file record the client refuses to upload into still closes the reader.
  client_->AddFile("z.txt", "zz");
  // A chunk size of 0 makes the upload fail at a point where the remote file is already open, a
  // different way out from the size check above.
  base::json::Value zero = {{"chunk_size", 0}};
  ASSERT_TRUE(fake().control_call("POST", "/vault/config", &zero));
  auto refused = upload(*newRemoteUploader(client_), "Home-x\\z.txt");
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().text(), "z.txt: [unknown] uploadFile: file chunk size is 0");
  EXPECT_EQ(client_->Closes("z.txt"), 1);
  auto chunks = rec_->Chunks();
  ASSERT_GE(chunks.size(), 2u);
  // The stream is closed even when no content was sent. The last recorded chunk belongs to z.txt,
  // because its upload ran last.
  EXPECT_EQ(chunks.back().chunk.Status, agentcore::connection::chunkClose);
  auto msgs = rec_->Messages<CurrentFileTransferStats>(chunks.back().chunk.StreamID);
  // No bytes had moved, so the error is the only message on the stream.
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_TRUE(msgs[0].Error);
  // The message carries the bare error. The path and the "[unknown]" code are added only to the
  // text that the upload returns.
  EXPECT_EQ(msgs[0].Error->Message, "uploadFile: file chunk size is 0");
}

// An exported document is listed with size 0 and reads with bytes: it is
// copied whole, and its vault record and progress carry the size stored.
TEST_F(RemoteUpload, AFileListedWithoutASizeCopiesWhole) {
  // The path and the name differ on purpose: the client is asked for doc1, while the vault entry
  // is called Plan.docx.
  client_->AddEntry("doc1", listedFile("Plan.docx", 0), "DOCX-BYTES");
  auto out = upload(*newRemoteUploader(client_), "Home-x\\doc1");
  ASSERT_TRUE(out.result) << out.result.error().text();
  EXPECT_EQ(out.result->TransferredFiles, 1);
  EXPECT_EQ(out.result->TransferredBytes, 10);
  std::string id = fileNamed(rootDir_, "Plan.docx");
  ASSERT_FALSE(id.empty()) << entries(rootDir_).dump();
  EXPECT_EQ(plainContent(id), "DOCX-BYTES");
  auto stored = fake().control_call("GET", "/vault/files/" + id);
  ASSERT_TRUE(stored) << stored.error().text();
  // The listed 0 must not reach the vault record. It has to hold the 10 bytes that were really
  // read.
  EXPECT_EQ((*stored)["info"]["size"], 10);
  auto streams = rec_->Streams();
  ASSERT_EQ(streams.size(), 1u);
  auto msgs = rec_->Messages<CurrentFileTransferStats>(streams[0]);
  ASSERT_FALSE(msgs.empty());
  // The total is corrected as well, so the last message reads 10 of 10 and not 10 of 0.
  EXPECT_EQ(msgs.back().TotalBytes, 10);
  EXPECT_EQ(msgs.back().TransferredBytes, 10);
  EXPECT_FALSE(msgs.back().Error);
  EXPECT_EQ(client_->Closes("doc1"), 1);

  // Such a file is bounded: past the limit it fails before any vault record.
  client_->AddEntry("big", listedFile("big.docx", 0), "0123456789");
  // Counted beforehand so that the refused file can be shown to add no request for a record.
  auto before = requests("/files").size();
  // Ten bytes against a limit of 4. The error names the path "big" and not the listed name
  // big.docx.
  auto bounded = upload(*newRemoteUploader(client_, UploaderDeps{.unsizedLimit = 4}), "Home-x\\big");
  ASSERT_FALSE(bounded.result);
  EXPECT_EQ(bounded.result.error().text(), "big: [unknown] a file listed without a size holds more than 4 bytes");
  EXPECT_EQ(requests("/files").size(), before);
  EXPECT_EQ(client_->Closes("big"), 1);
}

TEST_F(RemoteUpload, AFailureAfterTheChunksIsTheStreamsLastMessage) {
  // Chunks of 4 bytes split the 12 bytes of the report into three.
  base::json::Value small = {{"chunk_size", 4}};
  ASSERT_TRUE(fake().control_call("POST", "/vault/config", &small));
  client_->AddFile("report.pdf", "twelve bytes", std::chrono::system_clock::time_point(std::chrono::milliseconds(
                                                     1700000000123)));
  // The trailing slash matters: creating the record posts to "/files" and still works, while the
  // later post below "/files/" that uploads the key gets the 500.
  rule({{"method", "POST"}, {"prefix", "/files/"}, {"responses", {{{"status", 500}}}}});
  auto out = upload(*newRemoteUploader(client_), "Home-x\\report.pdf", "proj-1");
  ASSERT_FALSE(out.result);
  EXPECT_TRUE(out.result.error().text().starts_with("report.pdf: [unknown] failed to upload key: "))
      << out.result.error().text();

  auto streams = rec_->Streams();
  ASSERT_EQ(streams.size(), 1u);
  auto chunks = rec_->ChunksOf(streams[0]);
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks.front().chunk.Status, agentcore::connection::chunkOpen);
  EXPECT_EQ(chunks.back().chunk.Status, agentcore::connection::chunkClose);
  auto msgs = rec_->Messages<CurrentFileTransferStats>(streams[0]);
  // How many progress messages come in between depends on timing, so only the first and the last
  // two are checked.
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs.front().Name, "report.pdf");
  EXPECT_EQ(msgs.front().TotalBytes, 12);
  EXPECT_FALSE(msgs.front().Error);
  ASSERT_TRUE(msgs.back().Error);
  EXPECT_TRUE(msgs.back().Error->Message.starts_with("failed to upload key: ")) << msgs.back().Error->Message;
  // The throttle may hold back the final count, but it has to go out before the error. The message
  // next to last therefore shows all 12 bytes as sent.
  EXPECT_EQ(msgs[msgs.size() - 2].TransferredBytes, 12);

  // The record: name, MIME type, size, modification in whole seconds, project.
  auto created = requests("/files");
  ASSERT_EQ(created.size(), 1u);
  // The body is compared as text, so the order of the keys counts too. The 123 milliseconds of the
  // source time are dropped: 1700000000123 becomes 1700000000000.
  EXPECT_EQ(created[0].body,
            R"({"name":"report.pdf","mimeType":"application/pdf","size":12,"modified":1700000000000,"project":"proj-1"})");
  for (const auto& q : requests())
    if (q.path != "/directories") {
      EXPECT_EQ(q.cookie, "MV_AUTH=the-session") << q.path;
    }
}

// The remote file opens while its vault record is made: a record the
// backend refuses fails the file, closes the reader opened beside it and
// adds no vault entry.
TEST_F(RemoteUpload, ARefusedVaultRecordClosesTheReaderOpenedBesideIt) {
  client_->AddFile("d/refused.txt", "never stored");
  // "path" rather than "prefix": only the request that creates the record is refused.
  rule({{"method", "POST"}, {"path", "/files"}, {"responses", {{{"status", 500}}}}});
  auto out = upload(*newRemoteUploader(client_), "Home-x\\d");
  ASSERT_FALSE(out.result);
  EXPECT_TRUE(out.result.error().text().starts_with("d/refused.txt: ")) << out.result.error().text();
  const auto* totals = out.result.error().find<UploadTotalsDetail>();
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->totals.TransferredFiles, 0);
  // A file that fails before any content is sent still reports one total.
  EXPECT_EQ(out.sent.size(), 1u);
  // The folder d itself was made before its file was tried, so it is there but empty.
  EXPECT_TRUE(entries(dirNamed(rootDir_, "d")).empty());
  EXPECT_EQ(client_->Closes("d/refused.txt"), 1);
}

// An entry the listing refused is neither read nor uploaded: it fails
// like a file, and the rest of its folder is copied.
TEST_F(RemoteUpload, AnEntryTheListingRefusedFailsAlone) {
  // A record as a listing gives it for an entry it could not accept: an unknown type and the
  // reason in Error.
  users::File refused;
  refused.Name = "a/b";
  refused.Type = agentcore::files::kTypeUnknown;
  refused.Error = "\"a/b\": [invalid-file-name]: File name contains invalid characters";
  // Stored under "d/bad" although its name is "a/b", so the client's calls can be searched for
  // "bad" at the end.
  client_->AddEntry("d/bad", refused, "never read");
  client_->AddFile("d/good.txt", "good");
  {
    LogCapture log;
    // A scan does not fail over such an entry. It logs the entry, leaves it out of the result and
    // lists the rest.
    auto scanned = newRemoteUploader(client_)->Scan(base::Context::background(), {"Home-x\\d"});
    ASSERT_TRUE(scanned) << scanned.error().text();
    EXPECT_EQ(scanned->FilePaths, (std::vector<std::string>{"d/good.txt"}));
    bool logged = false;
    for (const auto& l : log.lines()) logged = logged || LogCapture::Has(l, "skipping an entry of 'd': ");
    EXPECT_TRUE(logged);
  }
  auto out = upload(*newRemoteUploader(client_), "Home-x\\d");
  ASSERT_FALSE(out.result);
  // An upload does report it, with the folder's path in front, because the entry has no usable
  // path of its own.
  EXPECT_EQ(out.result.error().text(), "d: " + refused.Error);
  EXPECT_EQ(out.sent.size(), 1u);
  EXPECT_EQ(plainContent(fileNamed(dirNamed(rootDir_, "d"), "good.txt")), "good");
  // The entry is not opened and its metadata is not asked for, neither by the scan nor by the
  // upload.
  for (const auto& call : client_->Calls()) EXPECT_EQ(call.find("bad"), std::string::npos) << call;
}

TEST_F(RemoteUpload, TheOperatorsCopyThroughTheUploader) {
  client_->AddFile("Docs/a.txt", "abc");
  auto account = std::make_shared<users::User>(users::User{"a-dropbox", {}, client_});
  auto op = NewDropBoxOperator(account, RemoteTransfers{RemoteUploaderFactory(), {}});
  ASSERT_TRUE(op);
  auto scanned = op->ScanUploadTargets(rec_->RequestContext(), {"Home-x\\Docs"}, false, false);
  ASSERT_TRUE(scanned) << scanned.error().text();
  EXPECT_EQ(scanned->FilePaths, (std::vector<std::string>{"Docs/a.txt"}));

  // Nothing here receives from the channel, so its single slot has to hold the one total of the
  // one-file upload. The cancelled upload stops before it has any to send.
  base::Channel<TransferStats> progress(1);
  auto r = op->Upload(rec_->RequestContext(), "Home-x\\Docs\\a.txt", "ignored-name", "", rootDir_, "s", &progress,
                      false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->TransferredFiles, 1);
  // The name passed to Upload has no effect: the entry keeps the name it has in the account.
  EXPECT_EQ(plainContent(fileNamed(rootDir_, "a.txt")), "abc");

  // A cancelled request stops the walk at its first entry.
  auto cancelled = base::Context::with_cancel(rec_->RequestContext());
  cancelled.cancel();
  auto stopped = op->Upload(cancelled, "Home-x\\Docs", "", "", rootDir_, "s", &progress, false);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "context canceled");
  // The cancel is noticed before the root folder is created, so the vault stays as it was.
  EXPECT_TRUE(dirNamed(rootDir_, "Docs").empty());
}

}  // namespace
}  // namespace fileops
