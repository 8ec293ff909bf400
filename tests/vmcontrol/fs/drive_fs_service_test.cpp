// The drive-relative file service over the native operator in temporary
// folders, and a scripted operator for moves and uploads.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentcore/files/fileops/errors.h"
#include "vmcontrol/connection/request.h"
#include "vmcontrol/drives/drivemanager/drivemanager.h"
#include "vmcontrol/drives/drivemanager/fakes.h"
#include "vmcontrol/drives/stub_operator.h"
#include "vmcontrol/drives/temp_dir.h"
#include "vmcontrol/fake_conn.h"
#include "vmcontrol/files/fileops/native.h"
#include "vmcontrol/fs/drive_fs_service.h"
#include "vmcontrol/fs/name_pattern.h"
#include "vmcontrol/log_capture.h"
#include "vmcontrol/storage/manager_stores.h"
#include "vmcontrol/storage/store_fixture.h"

namespace vmcontrol::fs {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;

// Moves fail; uploads report each path's two files, and fail for paths
// containing "bad".
class ScriptedOperator : public vmcontrol::testing::StubOperator {
 public:
  // Fails with a coded error, which lets ChangesAndTheirRecords check what the service makes of
  // the code when it adds its own text.
  base::Status Move(const Ctx&, S, S, bool) override { return base::fail(agentcore::files::fileops::ErrFileExists()); }
  // Promises two files and 20 bytes per path, which is what Upload below reports for a path that
  // goes well. Three paths therefore give 6 files and 60 bytes.
  base::Result<agentcore::files::fileops::UploadTargets> ScanUploadTargets(const Ctx&,
                                                                           const std::vector<std::string>& paths,
                                                                           bool hidden, bool) override {
    std::lock_guard l(mu);
    scanned = paths;
    scanHidden = hidden;
    agentcore::files::fileops::UploadTargets t;
    t.Totals.TotalFiles = 2 * static_cast<int64_t>(paths.size());
    t.Totals.TotalBytes = 20 * static_cast<int64_t>(paths.size());
    return t;
  }
  base::Result<agentcore::files::TransferStats> Upload(const Ctx&, S path, S name, S, S, S,
                                                       base::Channel<agentcore::files::TransferStats>* progress,
                                                       bool) override {
    {
      // Recorded before the check for "bad", so a refused path still appears in uploads. The inner
      // block gives the lock back before the sends, which may have to wait for a reader.
      std::lock_guard l(mu);
      uploads.push_back(path + "=" + name);
    }
    if (path.find("bad") != std::string::npos) return base::fail("vault refused");
    agentcore::files::TransferStats s;
    // Running totals of this one path, 10 bytes and 1 file, then 20 and 2. They start from zero
    // for each path, so adding up over several paths is left to the caller.
    for (int i = 0; i < 2; ++i) {
      s.TransferredBytes += 10;
      s.TransferredFiles += 1;
      progress->send(s);
    }
    return s;
  }
  // The same four entries whatever the folder and flags, already sorted by name. Wildcard patterns
  // in the upload tests are matched against them.
  base::Result<std::vector<agentcore::files::File>> ListDirectory(const Ctx&, S path, bool, bool) override {
    std::vector<agentcore::files::File> out;
    for (std::string n : {".hidden", "a1", "a2", "b1"}) out.push_back({path + "\\" + n, n, "directory"});
    return out;
  }
  // Any path is reported as an existing file, so no upload path of drive s is dropped for being
  // absent.
  base::Result<agentcore::files::File> GetFile(const Ctx&, S path, bool) override {
    return agentcore::files::File{path, "x", "file"};
  }
  // Keeps just the name, enough to tell whether a request got as far as the operator.
  base::Result<agentcore::files::FileTransferStats> DownloadFile(const Ctx&, S, S name, S, S, const base::Bytes&, bool,
                                                                 bool) override {
    std::lock_guard l(mu);
    downloads.push_back(name);
    return agentcore::files::FileTransferStats{};
  }

  // Guards the recorded values below while the operator is being called. Tests read them without
  // it, after the service's call has returned.
  std::mutex mu;
  std::vector<std::string> downloads;
  std::vector<std::string> scanned, uploads;
  bool scanHidden = false;
};

class StatsSource : public AnnotationStatsSource {
 public:
  // The query is recorded before the failure is decided, so a failing source still shows how often
  // it was asked. An empty last part means that no user was named.
  base::Result<crud::AnnotationStats> Stats(const crud::Annotations& q) override {
    queries.push_back(q.DriveID + "|" + q.Path + "|" + q.User);
    if (fail) return base::fail("annotations down");
    return crud::AnnotationStats{3, 1};
  }
  std::vector<std::string> queries;
  bool fail = false;
};

class DriveFsTest : public storage::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    files::fileops::NativeDeps deps;
    // The mapper knows D and E only. Drive s has no host folder, since its operator never touches
    // files.
    deps.mapper = platform::paths::HostPathMapper({{'D', d.path()}, {'E', e.path()}});
    auto registry = std::make_shared<agentcore::files::fileops::FileOperatorRegistry>();
    // The factory is stored in the registry and may run after SetUp has returned, so it holds deps
    // by value.
    registry->RegisterFileOperator(
        "native", [deps](const base::json::Value&) { return files::fileops::NewNativeFileOperator(deps); });
    // Hands out the fixture's own object instead of a new one, so that tests can look at what the
    // service asked of it.
    registry->RegisterFileOperator("scripted", [this](const base::json::Value&) { return scripted; });
    dm = drives::drivemanager::NewDriveManager(storage::StoreDrives(store),
                                               std::make_shared<testing::FakeMountManager>(),
                                               storage::StoreGroups(store), {}, {registry, deps.mapper, nullptr, 0});
    // IDs and mount letters differ on purpose of the tests: d is D:, r is the read-only E:, and s
    // is S:. Requests name the ID, while the operators see the mounted path.
    ASSERT_TRUE(dm->AddDrive(drive("d", "D:\\", "native", false)));
    ASSERT_TRUE(dm->AddDrive(drive("r", "E:\\", "native", true)));
    ASSERT_TRUE(dm->AddDrive(drive("s", "S:\\", "scripted", false)));
    service = NewFileSystem(dm, nullptr, stats, nullptr, nullptr, {});
    conn = std::make_shared<vmcontrol::testing::FakeConn>();
    // Shared with the session, so a test that changes user changes what ctx carries. Without a
    // role the user counts as an ordinary one.
    user = std::make_shared<agentcore::users::UserInfo>();
    user->ID = "u1";
    session = std::make_shared<agentcore::connection::Session>();
    session->User = user;
    ctx = agentcore::connection::WithRequestContext(
        base::Context::background(), session, nullptr,
        [this](agentcore::connection::StreamDirection dir) { return conn->MakeStream(9, dir); });
    // Makes docs along with docs/empty, and has to come first because an ofstream creates no
    // folders.
    stdfs::create_directories(d.path() + "/docs/empty");
    std::ofstream(d.path() + "/docs/a.txt") << "hello";
    std::ofstream(e.path() + "/ro.txt") << "fixed";
  }
  static std::shared_ptr<drives::Drive> drive(const std::string& id, const std::string& mount, const std::string& type,
                                              bool readOnly) {
    auto x = std::make_shared<drives::Drive>();
    x->ID = id;
    x->MountPath = mount;
    x->DeviceName = id;
    x->DriveType = type;
    x->ReadOnly = readOnly;
    return x;
  }
  // The stream's data messages as (type, first count, second count), then "close".
  std::vector<std::string> streamed() {
    std::vector<std::string> out;
    for (const auto& c : conn->chunks) {
      // The close is told by this bit of the status alone; the content of such a chunk is not
      // decoded.
      if (c.Status & 4) {
        out.push_back("close");
        continue;
      }
      // The first decoding serves to learn the type. Progress messages pass through it as well, so
      // the codec has to accept them as totals before they are decoded again as what they are.
      agentcore::files::TotalTransferStats m;
      EXPECT_TRUE(agentcore::connection::AgentCodec().Decode(c.Content.value_or(base::Bytes{}), m));
      if (m.Type == "stats") {
        // Bytes come before files in both forms: "stats 60 6 0" means 60 bytes, 6 files and no
        // folders.
        out.push_back(fmt::format("stats {} {} {}", m.TotalBytes, m.TotalFiles, m.TotalDirs));
      } else {
        agentcore::files::TransferStats t;
        EXPECT_TRUE(agentcore::connection::AgentCodec().Decode(c.Content.value_or(base::Bytes{}), t));
        out.push_back(fmt::format("{} {} {}", t.Type, t.TransferredBytes, t.TransferredFiles));
      }
    }
    return out;
  }

  // Declared ahead of the drive manager and the service, and therefore destroyed after them.
  vmcontrol::testing::TempDir d, e;
  std::shared_ptr<ScriptedOperator> scripted = std::make_shared<ScriptedOperator>();
  std::shared_ptr<StatsSource> stats = std::make_shared<StatsSource>();
  std::shared_ptr<drives::drivemanager::DriveManager> dm;
  std::shared_ptr<FileSystem> service;
  std::shared_ptr<vmcontrol::testing::FakeConn> conn;
  std::shared_ptr<agentcore::users::UserInfo> user;
  std::shared_ptr<agentcore::connection::Session> session;
  base::Context ctx = base::Context::background();
};

// In the fifth case the "?" stands for a two-byte UTF-8 character, so matching goes by characters
// and not by bytes. Its literal is split because the "c" that follows would otherwise be read as
// another digit of the hex escape.
TEST(NamePattern, Matches) {
  struct Case {
    std::string pattern, name;
    bool want;
  } cases[] = {
      {"*", ".hidden", true},
      {"*.txt", "a.txt", true},
      {"*.txt", "a.txt.bak", false},
      {"a?c", "abc", true},
      {"a?c",
       "a\xc3\xa9"
       "c",
       true},
      {"[a-c]1", "b1", true},
      {"[!a-c]1", "b1", false},
      {"[^a]*", "b", true},
      {"*b*", "aaa", false},
      {"", "", true},
  };
  // A syntax error becomes the opposite of the expected answer, so it fails the case whether a
  // match was wanted or not.
  for (const auto& c : cases) EXPECT_EQ(MatchPattern(c.pattern, c.name).value_or(!c.want), c.want) << c.pattern;
  // A set left open, an empty set, a closing bracket by itself and a range that runs backwards.
  for (std::string bad : {"[a", "[]", "a]", "[z-a]"})
    EXPECT_EQ(MatchPattern(bad, "a").error().text(), "syntax error in pattern") << bad;
}

TEST_F(DriveFsTest, ListingPathsAndAnnotations) {
  // A ".." at the drive's root stays at the root, so the listing shows docs and nothing from above
  // the drive.
  auto root = service->ListDirectory(ctx, {{"d", ".."}, false}, true);
  ASSERT_TRUE(root) << root.error().text();
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ((*root)[0].Path, "docs");
  // The ID is the full path with the mount letter, Path the same place relative to the drive.
  EXPECT_EQ((*root)[0].ID, "D:\\docs");
  EXPECT_EQ((*root)[0].DriveID, "d");
  ASSERT_TRUE((*root)[0].AnnotationStat.has_value());
  EXPECT_EQ((*root)[0].AnnotationStat->Count, 3);
  EXPECT_THAT(agentcore::connection::AgentCodec().Encode((*root)[0]), ::testing::HasSubstr("annotationStat"));

  // Leading "..", mixed separators and a trailing slash all reduce to plain "docs", as the paths
  // below show.
  auto docs = service->ListDirectory(ctx, {{"d", "\\..\\docs/"}, false}, true);
  ASSERT_TRUE(docs);
  std::vector<std::string> paths;
  for (const auto& f : *docs) paths.push_back(f.Path);
  EXPECT_THAT(paths, ElementsAre("docs\\a.txt", "docs\\empty"));
  // The first query is left over from the listing of the root. An ordinary user's queries carry
  // the user's ID.
  EXPECT_THAT(stats->queries, ElementsAre("d|docs|u1", "d|docs\\a.txt|u1", "d|docs\\empty|u1"));

  auto empty = service->ListDirectory(ctx, {{"d", "docs/empty"}, false}, true);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // A manager's queries name no user, which is why the last part of the query below is empty.
  user->Role = agentcore::permissions::RoleManager;
  stats->queries.clear();
  stats->fail = true;
  auto managed = service->ListDirectory(ctx, {{"d", "docs"}, false}, true);
  // The listing survives the failure of the annotations: both entries are there, only without
  // their counts.
  ASSERT_TRUE(managed);
  ASSERT_EQ(managed->size(), 2u);
  EXPECT_FALSE((*managed)[0].AnnotationStat.has_value());
  EXPECT_FALSE((*managed)[1].AnnotationStat.has_value());
  // The field is left out of the encoded message, not sent as an empty value.
  EXPECT_THAT(agentcore::connection::AgentCodec().Encode((*managed)[0]),
              ::testing::Not(::testing::HasSubstr("annotationStat")));
  // The store's failure is asked once, not once per entry.
  EXPECT_THAT(stats->queries, ElementsAre("d|docs\\a.txt|"));

  EXPECT_EQ(service->ListDirectory(ctx, {{"", ""}, false}, true).error().text(),
            "[drive-dne]: specified drive does not exist");
  EXPECT_EQ(service->ListDirectory(ctx, {{"d", "docs/a.txt"}, false}, true).error().code(), "not-a-directory");
}

// A name that is not UTF-8 stays in the listing as an error entry: shown
// with U+FFFD, never named by a request, never asked about.
TEST_F(DriveFsTest, NamesThatAreNotUTF8AreListedAsErrors) {
  // The byte C0 never occurs in valid UTF-8 and AF cannot begin a character, so each is replaced
  // by a U+FFFD of its own, written EF BF BD below.
  stdfs::create_directory(d.path() + "/u8");
  std::ofstream(d.path() + "/u8/bad\xC0\xAF.txt") << "12345";
  std::ofstream(d.path() + "/u8/good.txt") << "g";
  auto listed = service->ListDirectory(ctx, {{"d", "u8"}, false}, true);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  // The order is by name, "bad" before "good"; the replacement does not move the entry.
  const auto& bad = (*listed)[0];
  EXPECT_EQ(bad.Name, "bad\xEF\xBF\xBD\xEF\xBF\xBD.txt");
  EXPECT_EQ(bad.ID, "D:\\u8\\bad\xEF\xBF\xBD\xEF\xBF\xBD.txt");
  EXPECT_EQ(bad.Path, "u8\\bad\xEF\xBF\xBD\xEF\xBF\xBD.txt");
  EXPECT_EQ(bad.Type, "unknown");
  EXPECT_TRUE(bad.Error.starts_with("[invalid-path]: name is not valid UTF-8")) << bad.Error;
  EXPECT_FALSE(bad.AnnotationStat.has_value());
  EXPECT_EQ((*listed)[1].Name, "good.txt");
  EXPECT_EQ((*listed)[1].Error, "");
  EXPECT_THAT(stats->queries, ElementsAre("d|u8\\good.txt|u1"));
}

TEST_F(DriveFsTest, ABadKeyReachesNoOperatorAndOpensNoStream) {
  // Neither an integer nor a text string will do as a key, not even a string whose bytes would
  // fit.
  for (auto key : {base::msgpack::Value::integer(5), base::msgpack::Value::str("k")}) {
    auto r = service->DownloadFile(ctx, {{"s", ""}, "x", "f", "sess", key, false}, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "bad key: could not extract bytes: expected []byte or ByteString; got " + base::msgpack::kind_name(key));
  }
  // The key is checked before the operator is called and before a stream is opened, so the caller
  // gets one plain error.
  EXPECT_TRUE(scripted->downloads.empty());
  EXPECT_TRUE(conn->chunks.empty());
  // The same request with a binary key goes through, which shows that the key alone held it back.
  ASSERT_TRUE(service->DownloadFile(ctx, {{"s", ""}, "x", "f", "sess", base::msgpack::Value::bin("k"), false}, true));
  EXPECT_EQ(scripted->downloads, std::vector<std::string>{"x"});
}

TEST_F(DriveFsTest, ReadOnlyDrivesRefuseEveryWrite) {
  // One text for all the writes below, even for a move whose read-only side is the source.
  const std::string ro = "[dest-read-only]: Cannot perform operation, destination read-only";
  EXPECT_EQ(service->Create(ctx, {{"r", ""}, "n.txt", "overwrite"}, true).error().text(), ro);
  EXPECT_EQ(service->CreateDirectory(ctx, {{"r", ""}, "dir"}, true).error().text(), ro);
  EXPECT_EQ(service->Write(ctx, {{"r", "ro.txt"}, "overwrite", {}}, true).error().text(), ro);
  EXPECT_EQ(service->Delete(ctx, {{"r", "ro.txt"}, false}, true).error().text(), ro);
  EXPECT_EQ(service->Rename(ctx, {{"r", "ro.txt"}, "x"}, true).error().text(), ro);
  EXPECT_EQ(service->DownloadFile(ctx, {{"r", ""}, "x", "f", "s", {}, false}, true).error().text(), ro);
  EXPECT_EQ(service->Move(ctx, {{"d", "docs/a.txt"}, "r", ""}, true).error().text(), ro);
  EXPECT_EQ(service->Move(ctx, {{"r", "ro.txt"}, "d", "docs"}, true).error().text(), ro);  // the source leaves it
  // The link would be created on r, and its place is what counts here, not its target on the
  // writable d.
  EXPECT_EQ(service->CreateSymlink(ctx, {{"d", "docs/a.txt"}, {"r", "link"}}, true).error().text(), ro);
  // Besides the error texts, the file must have survived the refused Delete, Rename and Move.
  EXPECT_TRUE(stdfs::exists(e.path() + "/ro.txt"));

  // With both numbers zero the read returns the whole file.
  auto read = service->Read(ctx, {{"r", "ro.txt"}, 0, 0}, true);
  ASSERT_TRUE(read);
  EXPECT_EQ(base::as_text(*read), "fixed");
  EXPECT_TRUE(service->ListDirectory(ctx, {{"r", ""}, false}, true));
  auto link = service->CreateSymlink(ctx, {{"r", "ro.txt"}, {"d", "to-ro"}}, true);
  EXPECT_FALSE(link);  // a link may not lead out of its own drive
}

TEST_F(DriveFsTest, ChangesAndTheirRecords) {
  vmcontrol::testing::LogCapture logs;
  ASSERT_TRUE(service->Create(ctx, {{"d", "docs"}, "new.txt", "overwrite"}, true));
  EXPECT_TRUE(stdfs::exists(d.path() + "/docs/new.txt"));
  bool warned = false;
  // Creating the file succeeds although its owner cannot be set; that only leaves a warning. The
  // logged path has doubled backslashes, hence four in the literal.
  for (const auto& l : logs.lines())
    warned |= vmcontrol::testing::LogCapture::Has(
        l, "Failed to change owner of file D:\\\\docs\\\\new.txt: not supported by windows");
  EXPECT_TRUE(warned);

  auto dir = service->CreateDirectory(ctx, {{"d", "/docs"}, "sub"}, true);
  ASSERT_TRUE(dir);
  // The leading slash of the request is gone here, whereas Rename below keeps it as a backslash.
  EXPECT_EQ(dir->Path, "docs\\sub");

  auto renamed = service->Rename(ctx, {{"d", "/docs/a.txt"}, "b.txt"}, true);
  ASSERT_TRUE(renamed) << renamed.error().text();
  EXPECT_EQ(renamed->Path, "\\docs\\b.txt");
  EXPECT_EQ(renamed->ID, "D:\\docs\\b.txt");

  // The destination is a folder, and the file keeps its name b.txt inside it.
  auto moved = service->Move(ctx, {{"d", "docs/b.txt"}, "d", "docs/sub"}, true);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->DriveID, "d");
  EXPECT_EQ(moved->Path, "docs\\sub\\b.txt");
  EXPECT_TRUE(stdfs::exists(d.path() + "/docs/sub/b.txt"));

  // The source lies on s, so the scripted operator gets the call and refuses it.
  auto failed = service->Move(ctx, {{"s", "x"}, "d", "docs"}, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "could not move file: [file-exists]: File already exists at destination");
  // Adding "could not move file" keeps the inner code in the text only; the error itself no longer
  // has one.
  EXPECT_EQ(failed.error().code(), "");

  ASSERT_TRUE(service->Write(ctx, {{"d", "docs/sub/b.txt"}, "append", base::Bytes{'!'}}, true));
  // The "hello" from SetUp has come through the rename and the move, and the append adds to its
  // end.
  EXPECT_EQ(base::as_text(*service->Read(ctx, {{"d", "docs/sub/b.txt"}, 0, 0}, true)), "hello!");
  auto link = service->CreateSymlink(ctx, {{"d", "docs/sub/b.txt"}, {"d", "/b-link"}}, true);
  ASSERT_TRUE(link) << link.error().text();
  // The path comes back as it was requested, with its forward slash.
  EXPECT_EQ(link->Path, "/b-link");
  EXPECT_EQ(link->Type, "symlink");
  // The folder still holds b.txt, so this works only with the flag set to true.
  ASSERT_TRUE(service->Delete(ctx, {{"d", "docs/sub"}, true}, true));
  EXPECT_FALSE(stdfs::exists(d.path() + "/docs/sub"));
}

TEST_F(DriveFsTest, UploadStreamsTotalsThenRisingProgress) {
  ASSERT_TRUE(service->Upload(ctx, {"s", {"one", "bad", "two"}, {"", "", "Second"}, "p", "sess", "parent"}, false));
  // All paths go into a single scan before the first upload, so the totals are known when progress
  // starts.
  EXPECT_THAT(scripted->scanned, ElementsAre("S:\\one", "S:\\bad", "S:\\two"));
  EXPECT_TRUE(scripted->scanHidden);
  // The refusal of "bad" does not stop "two" from being tried, and each name stays with its own
  // path.
  EXPECT_THAT(scripted->uploads, ElementsAre("S:\\one=", "S:\\bad=", "S:\\two=Second"));
  // "one" brings 10 and 20, "bad" sends nothing, and "two" reports 10 and 20 again, which arrive
  // as 30 and 40. The announced 60 is not reached, because it includes the refused path.
  EXPECT_THAT(streamed(),
              ElementsAre("stats 60 6 0", "overall 10 1", "overall 20 2", "overall 30 3", "overall 40 4", "close"));
}

TEST_F(DriveFsTest, UploadPatternsAndRefusals) {
  vmcontrol::testing::LogCapture logs;
  // Matches under the drive, "*" taking the hidden entry too, in order; an
  // entry without "*" stays as it is.
  ASSERT_TRUE(service->Upload(ctx, {"s", {"top/*", "t?p/[ab]1"}, {"w", "x", "y", "z", "", ""}, "", "", ""}, false));
  // The first pattern becomes four paths. The second entry has "?" and a set but no "*", so only
  // its slash changes. Six names for five paths are accepted; only too few are refused.
  EXPECT_THAT(scripted->scanned,
              ElementsAre("S:\\top\\.hidden", "S:\\top\\a1", "S:\\top\\a2", "S:\\top\\b1", "S:\\t?p\\[ab]1"));
  // Fewer names than expanded paths: refused before any stream.
  conn->chunks.clear();
  // Names are counted against the expanded paths, so one name for one pattern is not enough when
  // the pattern matches four entries.
  EXPECT_EQ(service->Upload(ctx, {"s", {"top/*"}, {"x"}, "", "", ""}, false).error().text(),
            "not enough names: 1 for 4 paths");
  EXPECT_EQ(service->Upload(ctx, {"s", {"top/[*"}, {"x"}, "", "", ""}, false).error().text(),
            "error cleaning input paths and/or expanding wildcards: error globbing 'top/[*': syntax error in pattern");
  EXPECT_EQ(service->Upload(ctx, {"s", {}, {}, "", "", ""}, false).error().text(), "no paths provided");
  // Both paths are skipped with a log line of their own before the call fails; the count at the
  // end includes them.
  EXPECT_EQ(service->Upload(ctx, {"nope", {"a", "b"}, {"", ""}, "", "", ""}, false).error().text(),
            "[drive-dne]: specified drive does not exist");
  // Holds for all four refusals above, as chunks was cleared before the first of them.
  EXPECT_TRUE(conn->chunks.empty());

  // The drive's own data folder is never copied.
  scripted->uploads.clear();
  // The folder is recognised as a parent, as the last part of a path and in capitals. Skipping it
  // does not fail the call, and "keep" is still uploaded.
  ASSERT_TRUE(
      service->Upload(ctx, {"s", {"keep", ".morvane/drive.db", "x/.MORVANE"}, {"", "", ""}, "", "", ""}, false));
  EXPECT_THAT(scripted->uploads, ElementsAre("S:\\keep="));

  // A pattern that matches nothing: zero totals, then the close.
  conn->chunks.clear();
  // Unlike an empty list of paths, a pattern without matches is no error, and the empty list of
  // names is enough for zero paths.
  ASSERT_TRUE(service->Upload(ctx, {"s", {"top/*.none"}, {}, "", "", ""}, false));
  EXPECT_THAT(streamed(), ElementsAre("stats 0 0 0", "close"));

  int skips = 0;
  for (const auto& l : logs.lines()) skips += vmcontrol::testing::LogCapture::Has(l, "Skipping path");
  EXPECT_EQ(skips, 4);  // two on the unknown drive, two data folders
}

}  // namespace
}  // namespace vmcontrol::fs
