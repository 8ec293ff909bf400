// Bundles the window imports, through the launcher's own route chain: a
// file chosen in its dialog, or one the page sends in pieces.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "fakes/window/inprocess_shell.h"
#include "launcher/catalogue_support.h"
#include "launcher/mo_launcher.h"
#include "mainapp/app.h"
#include "mainapp/bundle_file.h"
#include "mainapp/main_fixture.h"
#include "mainapp/window_upload.h"

namespace mainapp {
namespace {

using platform::window::InProcessContext;

// Each test gets a launcher over an empty database, an App in front of it and an in-process shell
// that records what the App asks of the window. The helpers below offer two ways in, the file
// dialog and the upload requests, and a third straight to the route, whose answer the other two
// are compared with.
class WindowImport : public ::testing::Test {
 protected:
  // The environment variables must point at the temporary folder before the first launcher is
  // made, or it would work out its paths from the real user's.
  static void SetUpTestSuite() { testing::TestHome(); }

  void SetUp() override {
    z = testing::FreshLauncher();
    ASSERT_TRUE(z);
    z->UsePort(8080);
    AppServices services;
    services.watchSignals = [](ContextPtr) {};
    app = std::make_unique<App>(z->WailsHandler(), z.get(), services);
    ctx = std::make_shared<InProcessContext>();
    ctx->set_screens(std::vector<platform::window::Screen>{{true, 1920, 1080}});
    app->Startup(ctx);
    // TestHome is one folder for the whole process, so files of an earlier test would still be
    // here. A left-over pipe.szip, for one, would make mkfifo fail.
    dir = testing::TestHome() + "/import";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    // The App holds a plain pointer to the launcher, so it goes first. z is null if SetUp stopped
    // at its assertion, because TearDown runs even then.
    app.reset();
    if (z) z->Cache().close();
  }

  std::string file(const std::string& name, const std::string& bytes) {
    std::string path = dir + "/" + name;
    // The stream is a temporary and closes at the end of this statement, so the bytes are on disk
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // app 1.2.3 with 8 MiB stored, not deflated: the bundle is as large as its content.
  static std::string largeBundle() {
    std::string big(8 << 20, '\0');
    // The low byte of a growing product, so neighbouring bytes differ: i = 1 gives 7919 >> 3 =
    // 989, stored as 0xDD, and i = 2 gives 1979, stored as 0xBB.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
    auto items = launcher::testing::simpleApp();
    items.push_back({.name = "big.bin", .data = big, .deflate = false});
    return launcher::testing::bundleOf("app", "1.2.3", launcher::testing::zipOf(items));
  }
  // The route's answer for largeBundle(), and the catalogue after it.
  void expectInstalled(int status, const std::string& body) {
    // A failed ASSERT leaves only this helper, and the calling test goes on with its next line.
    ASSERT_EQ(status, 201) << body;
    auto info = base::json::parse(body);
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["name"], "app");
    EXPECT_EQ(base::json::write((*info)["version"]), R"({"maj":1,"min":2,"pat":3})");
    // Asks the catalogue afresh, so an answer of 201 without a stored application would be
    // noticed. The list is keyed by application name.
    auto listed = base::json::parse(app->Http("GET", "/zorurud/apps").Body);
    ASSERT_TRUE(listed && listed->contains("app"));
    EXPECT_EQ((*listed)["app"].size(), 1u);
  }
  HTTPReply importChosen(base::Result<std::string> answer) {
    // The answer has to be queued before the import starts, since the dialog is opened and
    // answered inside that one call.
    ctx->push_open_answer(std::move(answer));
    return app->ImportApplicationFile();
  }
  // What POST /zorurud/apps answers for the same bytes sent as a body.
  HTTPReply throughTheRoute(const std::string& bytes) {
    // Bad bundles are checked against this live answer instead of fixed texts, so the tests hold
    // when the route changes its wording.
    return app->executeHTTP("POST", "/zorurud/apps", bytes, "application/octet-stream");
  }

  // A request to the window's asset handler, as its web view makes it.
  base::http::Response toWindow(const std::string& method, const std::string& target, std::string body = {}) {
    // Built from the App on first use and kept for the rest of the test. A test that replaces the
    // App has to build a handler for the new one itself.
    if (!assets) assets = appOptions(*app, z->WailsHandler(), z->Port()).asset_handler;
    auto r = base::http::make_request(method, target, std::move(body));
    return base::http::serve_in_process(assets, r);
  }
  std::string beginUpload(size_t size) {
    auto begun = toWindow("POST", std::string(kUploadsPath) + "?size=" + std::to_string(size));
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. After a failure the id may be empty, and the requests that follow then fail too.
    EXPECT_EQ(begun.status, 201) << begun.body;
    auto v = base::json::parse(begun.body);
    return v && v->contains("id") ? (*v)["id"].get<std::string>() : std::string();
  }
  // The offset counts from 0 and names where the piece's first byte belongs in the whole bundle.
  base::http::Response piece(const std::string& id, size_t offset, std::string bytes) {
    return toWindow("POST", std::string(kUploadsPath) + "/" + id + "?offset=" + std::to_string(offset),
                    std::move(bytes));
  }
  base::http::Response finishUpload(const std::string& id) {
    return toWindow("POST", std::string(kUploadsPath) + "/" + id + "/finish");
  }
  // The whole bundle in pieces of step bytes, then the import.
  base::http::Response uploadInPieces(const std::string& bytes, size_t step) {
    std::string id = beginUpload(bytes.size());
    // 300 bytes with a step of 100 go out at offsets 0, 100 and 200. substr shortens the last
    // piece when the size is no multiple of the step, and an empty bundle sends no piece at all,
    // just the begin and the finish.
    for (size_t at = 0; at < bytes.size(); at += step) {
      auto sent = piece(id, at, bytes.substr(at, step));
      EXPECT_EQ(sent.status, 204) << at << ": " << sent.body;
    }
    return finishUpload(id);
  }
  // Temporary files of uploads left in the cache folder.
  size_t leftovers() const {
    // Other files in the cache folder do not count; only the name's prefix marks an upload.
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(z->Cache().Directory)) {
      n += e.path().filename().string().starts_with("window-upload") ? 1 : 0;
    }
    return n;
  }

  // Members are destroyed from the last to the first, so the App would go before the launcher it
  // points to even without the reset in TearDown.
  std::unique_ptr<launcher::MorvaneZorurud> z;
  std::unique_ptr<App> app;
  std::shared_ptr<InProcessContext> ctx;
  std::string dir;
  base::http::Handler assets;
};

TEST_F(WindowImport, FilesThatCannotBeReadAreRefusedBeforeTheRoute) {
  // A pipe without a writer would block a plain open for reading, so this case would hang, not
  // just fail, if the file's kind were checked too late.
  std::string fifo = dir + "/pipe.szip";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // An empty path is the dialog's way to say that the user cancelled; it gives status 0 and no
  // text, so the page can tell it from an error.
  struct Case {
    const char* name;
    base::Result<std::string> answer;
    int status;
    std::string body;
  } cases[] = {
      {"cancelled", std::string(), 0, ""},
      {"dialog failed", base::fail("no display"), 500, "Could not open file dialog to select a file: no display"},
      {"missing", dir + "/gone.szip", 400,
       "Could not read the file: open " + dir + "/gone.szip: No such file or directory"},
      {"folder", dir, 400, "Could not read the file: " + dir + " is not a regular file"},
      {"pipe", fifo, 400, "Could not read the file: " + fifo + " is not a regular file"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = importChosen(c.answer);
    EXPECT_EQ(reply.Status, c.status);
    EXPECT_EQ(reply.Body, c.body);
    // The route's answers carry headers, so a reply without them was made before the request got
    // that far.
    EXPECT_FALSE(reply.Header);
  }
  // No progress is reported for a file that was never read.
  EXPECT_TRUE(ctx->emitted().empty());
  auto apps = app->Http("GET", "/zorurud/apps");
  EXPECT_EQ(apps.Body, "{}");
}

TEST_F(WindowImport, BadBundlesGetTheRoutesAnswer) {
  CATALOGUE_REQUIRE_PKI();
  (void)pki;
  std::string good = launcher::testing::bundleOf("app", "1.2.3", launcher::testing::zipOf(launcher::testing::simpleApp()));
  std::string tampered = good;
  // Flipping one bit keeps the length, so the bundle can be refused for its content alone.
  tampered.back() ^= 1;
  // Something that is no bundle, a bundle with one changed bit, and an empty file, which does
  // reach the route, unlike an empty path.
  for (const auto& bytes : {std::string(300, 'x'), tampered, std::string()}) {
    auto reply = importChosen(file("bad.szip", bytes));
    auto expected = throughTheRoute(bytes);
    EXPECT_EQ(reply.Status, expected.Status);
    EXPECT_EQ(reply.Body, expected.Body);
    EXPECT_EQ(reply.Header, expected.Header);
  }
  // Pins one real status. Without it the comparisons above would also pass if both ways wrongly
  // accepted the bytes.
  EXPECT_EQ(throughTheRoute(std::string(300, 'x')).Status, 400);
  EXPECT_EQ(app->Http("GET", "/zorurud/apps").Body, "{}");
}

TEST_F(WindowImport, InstallsTheChosenFileAndReportsProgressToTheEnd) {
  CATALOGUE_REQUIRE_PKI();
  (void)pki;
  std::string bundle = largeBundle();
  std::string path = file("app.szip", bundle);

  auto reply = importChosen(path);
  expectInstalled(reply.Status, reply.Body);

  auto dialogs = ctx->open_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Import application");
  // TestHome made this Downloads folder and set USERPROFILE to its parent.
  EXPECT_EQ(dialogs[0].default_directory, testing::TestHome() + "/Downloads");
  ASSERT_EQ(dialogs[0].filters.size(), 1u);
  EXPECT_EQ(dialogs[0].filters[0].pattern, "*.szip");

  uint64_t last = 0;
  size_t events = 0;
  for (const auto& [name, data] : ctx->emitted()) {
    // The shell keeps all events in one list, so those of other kinds are passed over.
    if (name != kImportProgressEvent) continue;
    ++events;
    auto v = base::json::parse(data);
    ASSERT_TRUE(v) << data;
    uint64_t done = (*v)["done"].get<uint64_t>();
    // Two reports may give the same count, but the count may not go back.
    EXPECT_GE(done, last);
    EXPECT_EQ((*v)["total"].get<uint64_t>(), bundle.size());
    last = done;
  }
  EXPECT_EQ(last, bundle.size());
  EXPECT_GT(events, 2u);    // on the way, not only at the end
  // For a bundle of a little over 8 MiB this allows one event per 80 KB or so on average.
  EXPECT_LE(events, 102u);  // and not once per read
}

// ---- The page's uploads in pieces ----

TEST_F(WindowImport, PiecesInstallTheBundle) {
  CATALOGUE_REQUIRE_PKI();
  (void)pki;
  // The bundle is a little over 8 MiB, so it goes as two pieces of 3 MiB and a shorter third.
  auto reply = uploadInPieces(largeBundle(), 3 << 20);
  expectInstalled(reply.status, reply.body);
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(WindowImport, BadBundlesInPiecesGetTheRoutesAnswer) {
  CATALOGUE_REQUIRE_PKI();
  (void)pki;
  std::string good = launcher::testing::bundleOf("app", "1.2.3", launcher::testing::zipOf(launcher::testing::simpleApp()));
  std::string tampered = good;
  // The changed bit is in the middle this time, so it travels in a piece that is neither the first
  // nor the last.
  tampered[tampered.size() / 2] ^= 1;
  for (const auto& bytes : {std::string(300, 'x'), tampered, std::string()}) {
    SCOPED_TRACE(bytes.size());
    auto reply = uploadInPieces(bytes, 100);
    auto expected = throughTheRoute(bytes);
    EXPECT_EQ(reply.status, expected.Status);
    EXPECT_EQ(reply.body, expected.Body);
    // Checks the route's own headers one by one, which leaves the window's reply free to carry
    // more.
    for (const auto& [name, values] : *expected.Header) EXPECT_EQ(reply.headers.values(name), values) << name;
  }
  EXPECT_EQ(throughTheRoute(tampered).Status, 400);
  EXPECT_EQ(app->Http("GET", "/zorurud/apps").Body, "{}");
  EXPECT_EQ(leftovers(), 0u);
}

// Every refusal is a 4xx with its reason, and a refused piece leaves
// nothing: the right piece is still taken after it.
TEST_F(WindowImport, PiecesOutOfTurnAreRefused) {
  std::string path(kUploadsPath);
  // This upload stays open through the whole table, and none of the refused pieces may add to its
  // 0 bytes.
  std::string id = beginUpload(10);
  ASSERT_EQ(id.size(), 32u);
  // The requests are sent while the table is being built, from top to bottom, and the loop below
  // only compares the stored replies. A new row therefore acts on whatever state the rows above it
  // left.
  struct Case {
    const char* name;
    base::http::Response reply;
    int status;
    std::string body;
  } cases[] = {
      {"past the start", piece(id, 4, "abcd"), 409, "the piece starts at byte 4, but the upload has 0 bytes"},
      {"past its size", piece(id, 0, std::string(11, 'a')), 413, "the piece passes the upload's 10 bytes"},
      {"no offset", toWindow("POST", path + "/" + id, "a"), 400, "offset must be the piece's first byte"},
      {"bad offset", toWindow("POST", path + "/" + id + "?offset=-1", "a"), 400,
       "offset must be the piece's first byte"},
      {"unknown id", piece(std::string(32, '0'), 0, "a"), 404, "no upload has this id"},
      {"unknown id finished", finishUpload("nope"), 404, "no upload has this id"},
      {"unknown id cancelled", toWindow("DELETE", path + "/nope"), 404, "no upload has this id"},
      {"no size", toWindow("POST", path), 400, "size must be the bundle's length in bytes"},
      {"past the bundle limit",
       toWindow("POST", path + "?size=" + std::to_string(launcher::catalogue::kMaxBundleBytes + 1)), 413,
       "a bundle may have at most 2147483648 bytes"},
      {"a begin that is not a POST", toWindow("GET", path), 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reply.status, c.status);
    EXPECT_EQ(c.reply.body, c.body);
  }
  // The one file belongs to the open upload; the begins that were refused made none.
  EXPECT_EQ(leftovers(), 1u);
  // The count goes from 0 to 4, so offset 0 no longer matches and the repeat gets 409. Offset 4
  // matches and brings it to 10. The last piece starts at the right byte, but an eleventh byte
  // passes the size, hence 413 and not 409.
  EXPECT_EQ(piece(id, 0, "0123").status, 204);
  EXPECT_EQ(piece(id, 0, "0123").status, 409);  // the same piece twice
  EXPECT_EQ(piece(id, 4, "456789").status, 204);
  EXPECT_EQ(piece(id, 10, "x").status, 413);
  // The route answers what it makes of exactly those ten bytes.
  auto done = finishUpload(id);
  EXPECT_EQ(done.status, throughTheRoute("0123456789").Status);
  EXPECT_EQ(done.body, throughTheRoute("0123456789").Body);
  // A finish uses up the id, so a second one finds no upload.
  EXPECT_EQ(finishUpload(id).status, 404);
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(WindowImport, UnfinishedUploadsLeaveNoFile) {
  std::string path(kUploadsPath);
  std::string cancelled = beginUpload(10);
  ASSERT_EQ(piece(cancelled, 0, "01234").status, 204);
  EXPECT_EQ(toWindow("DELETE", path + "/" + cancelled).status, 204);
  // Byte 5 would have been the right offset, so the 404 comes from the id being gone and not from
  // the order of the pieces.
  EXPECT_EQ(piece(cancelled, 5, "56789").status, 404);
  EXPECT_EQ(leftovers(), 0u);

  std::string incomplete = beginUpload(10);
  ASSERT_EQ(piece(incomplete, 0, "01234").status, 204);
  // Finishing early is final: the upload is dropped with its file and cannot be continued with the
  // missing five bytes.
  auto early = finishUpload(incomplete);
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.body, "the upload has 5 of its 10 bytes");
  EXPECT_EQ(leftovers(), 0u);
  EXPECT_EQ(app->Http("GET", "/zorurud/apps").Body, "{}");

  // The file exists from the begin on, before any piece has come.
  beginUpload(10);
  EXPECT_EQ(leftovers(), 1u);
  // Destroying the App without a Shutdown has to remove the file as well.
  app.reset();
  EXPECT_EQ(leftovers(), 0u);

  // The window's end drops them before the launcher is told to stop.
  testing::Recorder rec;
  // The recorder takes the launcher's place, so the stop request is noted down and z keeps running
  // for the checks that follow.
  App closing(rec.handler(), z.get(), {});
  auto begin = base::http::make_request("POST", std::string(kUploadsPath) + "?size=10");
  ASSERT_EQ(base::http::serve_in_process(appOptions(closing, rec.handler(), z->Port()).asset_handler, begin).status, 201);
  EXPECT_EQ(leftovers(), 1u);
  closing.Shutdown(ctx);
  EXPECT_EQ(leftovers(), 0u);
  // The begin request is not in the list, which shows that the window answered it without passing
  // it on.
  EXPECT_EQ(rec.targets(), (std::vector<std::string>{"POST /zorurud/stop"}));
}

// The upload requests are the window's own: the loopback server's chain,
// even with the session key, has no such route.
TEST_F(WindowImport, UploadsAreNotOnTheLoopbackServer) {
  auto r = base::http::make_request("POST", std::string(kUploadsPath) + "?size=10");
  // With the key set, the 404 can only mean that there is no such route, not that the caller was
  // turned away.
  r.headers.set("Secret", z->Secret());
  auto reply = base::http::serve_in_process(z->getHandler(), r);
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "404 page not found\n");
  EXPECT_EQ(leftovers(), 0u);
  // Other requests pass to the assets as they are.
  EXPECT_EQ(toWindow("GET", "/zorurud/apps").body, "{}");
  // One more letter makes it another path. A plain prefix match would have taken it for an upload
  // and left a file behind.
  EXPECT_EQ(toWindow("POST", std::string(kUploadsPath) + "x?size=10").body, "404 page not found\n");
  EXPECT_EQ(leftovers(), 0u);
}

// A body read from a file keeps the request body contract.
TEST(FileBodyTest, ReadsToTheEndWithinItsLimit) {
  testing::TestHome();
  std::string path = testing::TestHome() + "/body.bin";
  std::ofstream(path, std::ios::binary) << std::string(1000, 'a');
  auto body = openBodyFile(path, nullptr);
  ASSERT_TRUE(body) << body.error().text();
  char buf[400];
  std::string got;
  // The buffer is smaller than the file, so it takes at least three reads, and a read of 0 bytes
  // is the end and not an error.
  for (;;) {
    auto n = (*body)->read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().text();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, std::string(1000, 'a'));

  auto limited = openBodyFile(path, nullptr);
  ASSERT_TRUE(limited);
  (*limited)->set_limit(999);
  // The first read asks for at most 400 bytes, well under the limit of 999, and still fails. The
  // body compares the file's full length with the limit before it hands out anything, so the
  // caller never gets part of a body that is too large.
  auto n = (*limited)->read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().has_code(base::http::kBodyTooLargeCode));
}

}  // namespace
}  // namespace mainapp
