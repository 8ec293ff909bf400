/*
 * Runs the SFTP account clients against an sshd started by the fixtures, and checks the outcome
 * both through the client and directly on disk. The path rules come first and need no server. The
 * later tests dial a session, hand it over to a read-only or read-write client, and drive listing,
 * reading, writing and renaming through that client. SshdTest starts the server, and
 * SFTPClientTest adds a small tree under data_ for the client to use as its root. Two further
 * fixtures swap in other sftp programs, one that can be frozen and one that lists malformed names.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "base/text.h"
#include "fakes/sshd/sshd_dial.h"
#include "ssh/ssh_test_support.h"
#include "support/wait.h"
#include "users/sftp_clients.h"

namespace users {
namespace {

namespace fs = std::filesystem;

// A result is a pair: the cleaned path relative to the root, then the full path on the server.
// With root "/data", the request "a/../x" gives "x" and "/data/x". A leading slash means the root
// of the drive, not of the server, so "/a/b" gives "/data/a/b".
TEST(ResolveSFTPPath, ConfinesToRoot) {
  struct Case {
    std::string root, requested, relative, full;
  } cases[] = {
      {"/data", "a/b", "a/b", "/data/a/b"}, {"/data", "/a/b", "a/b", "/data/a/b"}, {"/data", "", ".", "/data"},
      {"/data", "a/../x", "x", "/data/x"},  {".", "a", "a", "a"},                  {"/", "a", "a", "/a"},
      {"/data/", "./a//b/", "a/b", "/data/a/b"},
  };
  for (const auto& c : cases) {
    auto r = resolveSFTPPath(sftpRoot(c.root), c.requested);
    ASSERT_TRUE(r) << c.requested;
    EXPECT_EQ(r->first, c.relative) << c.requested;
    EXPECT_EQ(r->second, c.full) << c.requested;
  }
  // What counts is where the path ends up after cleaning: "a/../../x" goes down one level and up
  // two, so it lands one above the root. "/../x" is refused too, although a file system would
  // treat ".." at its own root as the root itself.
  for (std::string bad : {"..", "../x", "a/../../x", "/../x"}) {
    auto r = resolveSFTPPath("/data", bad);
    ASSERT_FALSE(r) << bad;
    // The message quotes the request as it was given, not the cleaned path.
    EXPECT_EQ(r.error().text(), base::quote(bad) + ": path is outside the SFTP drive: permission denied");
    EXPECT_TRUE(ssh::IsPermission(r.error())) << bad;
  }
  EXPECT_EQ(sftpRoot(""), ".");
}

// Returns the 32 raw digest bytes, not hex. Comparing digests keeps a mismatch between bodies of
// megabytes down to two short strings in the test output.
std::string sha256(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// The same length and seed give the same bytes on each run, so a failure can be repeated. Each
// byte is the low eight bits of one generator output.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

// Reads up to the end of the stream and leaves closing to the caller. A read error is recorded
// with ADD_FAILURE because the ASSERT macros need a function that returns void; the bytes read so
// far are returned, so the caller's comparison normally fails as well.
std::string readAll(ReadStream& r) {
  std::string out;
  std::vector<uint8_t> buf(50000);  // not a multiple of the packet size
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      ADD_FAILURE() << n.error().text();
      return out;
    }
    // The buffer is not empty, so a count of zero can mean the end of the stream and not an empty
    // request.
    if (*n == 0) return out;
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

// Adds a known tree to the running server: a.txt with 5 bytes, sub/b.bin with 2, and "secret",
// which cannot be opened. Tests rely on these exact names and sizes.
class SFTPClientTest : public ssh::testing::SshdTest {
 protected:
  void SetUp() override {
    SshdTest::SetUp();
    // GTEST_SKIP in the base SetUp returns from that function alone, so without this check the
    // tree would be built for a server that never started.
    if (IsSkipped()) return;
    data_ = sshd_.Home() + "/data";
    fs::create_directories(data_ + "/sub");
    // Each stream is a temporary that closes at the end of its statement, so the contents are on
    // disk before a client looks at them.
    std::ofstream(data_ + "/a.txt") << "hello";
    std::ofstream(data_ + "/sub/b.bin") << "bb";
    std::ofstream(data_ + "/secret") << "no";
    ::chmod((data_ + "/secret").c_str(), 0);
    // The server's user needs to own the folder to create, rename and remove entries in it.
    // "secret" is left out of the list and keeps mode 0, so it can be listed but not opened.
    for (auto p : {data_, data_ + "/sub", data_ + "/a.txt", data_ + "/sub/b.bin"})
      ::chown(p.c_str(), sshd_.Uid(), sshd_.Uid());
  }
  // Dials a session and moves it into a client rooted at root; from then on the session belongs to
  // the client. A failure is recorded and gives null, so callers assert on the result before they
  // use it.
  std::shared_ptr<OAuthClient> Connect(bool readWrite, const std::string& root) {
    auto s = ssh::Session::Dial(Options());
    // The streamed text is evaluated when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(s) << s.error().text();
    if (!s) return nullptr;
    auto c = readWrite ? NewSFTPRWClient(std::move(*s), root) : NewSFTPROClient(std::move(*s), root);
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : nullptr;
  }
  std::string data_;
};

TEST_F(SFTPClientTest, DetailsDrivesListingAndMetadata) {
  auto c = Connect(false, data_);
  ASSERT_TRUE(c);
  auto d = c->GetAccountDetails();
  EXPECT_EQ(d->AccountID, "zrtest");
  EXPECT_EQ(d->Name, "zrtest");
  EXPECT_EQ(d->Email, "");
  EXPECT_EQ(d->Provider, "sftpreadonly");
  // The argument comes back unchanged as user_id in the drive below; it need not match the port
  // this client is connected to.
  auto drives = c->ListDrives("zrtest@127.0.0.1:22");
  ASSERT_EQ(drives->size(), 1u);
  EXPECT_EQ(base::json::write(base::json::encode((*drives)[0])),
            R"({"name":"SFTP","drive_id":"","user_id":"zrtest@127.0.0.1:22","provider":"sftpreadonly","mounted":false,"mainDrive":true})");

  auto list = c->ListDirectory("");
  ASSERT_TRUE(list) << list.error().text();
  // Keyed by ID so that the checks do not depend on the order in which the server lists the
  // folder. The three entries are a.txt, sub and secret.
  std::map<std::string, File> byID;
  for (auto& f : *list) byID[f.ID] = f;
  ASSERT_EQ(byID.size(), 3u);
  // An unreadable file is still listed, since listing needs rights on the folder and not on the
  // file. IDs in the root start with "./" because the root's own relative path is ".".
  EXPECT_EQ(byID.count("./secret"), 1u);
  EXPECT_EQ(byID["./a.txt"].Type, "file");
  EXPECT_EQ(byID["./a.txt"].Size, 5);
  EXPECT_EQ(byID["./a.txt"].Perm, 0600u);
  EXPECT_EQ(byID["./sub"].Type, "directory");
  EXPECT_GT(byID["./sub"].ModTime.time_since_epoch().count(), 0);

  // The leading slash is dropped, so the entry's ID is "sub/b.bin" and can be passed back as a
  // path.
  auto sub = c->ListDirectory("/sub");
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->size(), 1u);
  EXPECT_EQ((*sub)[0].ID, "sub/b.bin");

  // The root's ID is ".", but its name comes from the last element of the root path, here "data".
  auto root = c->GetFileMetadata("");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->ID, ".");
  EXPECT_EQ(root->Name, "data");
  EXPECT_EQ(root->Type, "directory");
  // The path is cleaned before it becomes the ID, so different spellings of one file share an ID.
  auto b = c->GetFileMetadata("sub/../sub/b.bin");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ID, "sub/b.bin");
  EXPECT_EQ(b->Name, "b.bin");
  EXPECT_EQ(b->Size, 2);
}

// Callers can tell failures apart by kind as well as by text. A denial by the server and a path
// outside the root both count as permission errors, but the second also quotes the path.
TEST_F(SFTPClientTest, ErrorKinds) {
  auto c = Connect(false, data_);
  ASSERT_TRUE(c);
  auto missing = c->GetFileMetadata("missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "file does not exist");
  EXPECT_TRUE(ssh::IsNotExist(missing.error()));
  auto missingDir = c->ListDirectory("nodir");
  ASSERT_FALSE(missingDir);
  EXPECT_TRUE(ssh::IsNotExist(missingDir.error()));
  auto denied = c->ReadFile("secret");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), "permission denied");
  EXPECT_TRUE(ssh::IsPermission(denied.error()));
  auto outside = c->ReadFile("../a.txt");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text(), "\"../a.txt\": path is outside the SFTP drive: permission denied");
  EXPECT_TRUE(ssh::IsPermission(outside.error()));
}

// The read-only client creates and writes files as well, so "read-only" must not be taken to mean
// that CreateFile fails. Both passes use the same file name, and the second starts from the single
// byte the first one left.
TEST_F(SFTPClientTest, BothKindsCreateAndReadBack) {
  for (bool rw : {false, true}) {
    auto c = Connect(rw, data_);
    ASSERT_TRUE(c);
    // 1,048,699 bytes, which is 32 full packets of 32768 bytes and a tail of 123. The seed differs
    // per pass so that the two bodies differ.
    std::string body = randomBytes((1 << 20) + 123, rw ? 1 : 2);
    auto w = c->CreateFile("new.bin");
    ASSERT_TRUE(w) << w.error().text();
    ASSERT_TRUE((*w)->Write({reinterpret_cast<const uint8_t*>(body.data()), body.size()}));
    ASSERT_TRUE((*w)->Close());
    auto r = c->ReadFile("new.bin");
    ASSERT_TRUE(r);
    EXPECT_EQ(sha256(readAll(**r)), sha256(body));
    EXPECT_TRUE((*r)->Close());
    // An existing file is truncated.
    auto again = c->CreateFile("new.bin");
    ASSERT_TRUE(again);
    ASSERT_TRUE((*again)->Write({reinterpret_cast<const uint8_t*>("x"), 1}));
    ASSERT_TRUE((*again)->Close());
    // Without truncation the file would keep its old length of 1,048,699 bytes, with just its
    // first byte changed.
    EXPECT_EQ(fs::file_size(data_ + "/new.bin"), 1u);
  }
}

// Sizes around the packet size and the read-ahead's growth, written by
// four writers at once and read back by four readers at once: every byte
// arrives once, in its place, in its own file, by the time Close returns.
TEST_F(SFTPClientTest, SizesAroundThePacketRoundTripConcurrently) {
  constexpr size_t kPacket = 32768;
  // Covers an empty file, one byte either side of a packet, exact multiples, and a long file of
  // 2,293,765 bytes that ends in a 5-byte tail.
  const size_t sizes[] = {0, 1, kPacket - 1, kPacket, kPacket + 1, 2 * kPacket, 3 * kPacket + 7, 7 * kPacket,
                          70 * kPacket + 5};
  auto c = Connect(true, data_);
  ASSERT_TRUE(c);
  std::vector<std::string> bodies;
  for (size_t i = 0; i < std::size(sizes); ++i)
    bodies.push_back(randomBytes(sizes[i], static_cast<unsigned>(40 + i)));
  // Names are relative to the client's root; the checks on disk put data_ in front of them.
  auto name = [](size_t i) { return "sized/" + std::to_string(i) + ".bin"; };
  fs::create_directories(data_ + "/sized");
  ::chown((data_ + "/sized").c_str(), sshd_.Uid(), sshd_.Uid());
  // Splits the indexes over four threads by stride: with nine sizes, worker 0 takes 0, 4 and 8,
  // and worker 1 takes 1 and 5. All workers are joined before it returns, so the writes are
  // finished before the reads start. A failed ASSERT inside the callback leaves that one call, and
  // the worker goes on to its next index.
  auto inFours = [&](const std::function<void(size_t)>& each) {
    std::vector<std::thread> workers;
    for (size_t w = 0; w < 4; ++w)
      workers.emplace_back([&, w] {
        for (size_t i = w; i < bodies.size(); i += 4) each(i);
      });
    for (auto& t : workers) t.join();
  };
  inFours([&](size_t i) {
    auto w = c->CreateFile(name(i));
    ASSERT_TRUE(w) << w.error().text();
    ASSERT_TRUE((*w)->Write({reinterpret_cast<const uint8_t*>(bodies[i].data()), bodies[i].size()}));
    ASSERT_TRUE((*w)->Close()) << i;
    // Reads from disk straight after Close, past the client, so data still waiting to be sent at
    // that point would show up as a short or wrong file.
    std::ifstream in(data_ + "/" + name(i), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bodies[i]) << "written " << sizes[i];
  });
  inFours([&](size_t i) {
    auto r = c->ReadFile(name(i));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(readAll(**r), bodies[i]) << "read " << sizes[i];
    EXPECT_TRUE((*r)->Close());
  });
}

// Four downloads and a stream of listings share one client and so one connection. Replies that
// reached the wrong caller would change a digest or fail a listing.
TEST_F(SFTPClientTest, FourConcurrentReadsWhileListing) {
  constexpr size_t kSize = 8 << 20;
  std::vector<std::string> hashes;
  for (int i = 0; i < 4; ++i) {
    std::string body = randomBytes(kSize, 100 + i);
    hashes.push_back(sha256(body));
    std::ofstream(data_ + "/big" + std::to_string(i), std::ios::binary) << body;
  }
  auto c = Connect(false, data_);
  ASSERT_TRUE(c);
  std::atomic<bool> done{false};
  std::atomic<int> listings{0};
  // Lists without pause until done is set, so that listing requests mix with the reads for as long
  // as the reads last.
  std::thread lister([&] {
    while (!done) {
      auto l = c->ListDirectory("");
      EXPECT_TRUE(l);
      ++listings;
    }
  });
  std::vector<std::thread> readers;
  // Sized before the threads start, so each reader writes its own element and no lock is needed. A
  // reader that fails early leaves its element empty, which the final comparison catches.
  std::vector<std::string> got(4);
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&, i] {
      auto r = c->ReadFile("big" + std::to_string(i));
      ASSERT_TRUE(r);
      got[i] = sha256(readAll(**r));
      EXPECT_TRUE((*r)->Close());
    });
  for (auto& t : readers) t.join();
  // Set after the readers have been joined and before the lister is: the lister has no other way
  // out of its loop, so joining it first would hang.
  done = true;
  lister.join();
  EXPECT_EQ(got, hashes);
  EXPECT_GT(listings, 0);
}

// Write may accept data before the server has answered for it, so a failed write can come to light
// later. Close has to report it even when an earlier Write already did.
TEST_F(SFTPClientTest, FailedWritesAreReportedByClose) {
  auto c = Connect(true, "/dev");
  ASSERT_TRUE(c);
  auto w = c->CreateFile("full");  // every write fails with no space left
  ASSERT_TRUE(w) << w.error().text();
  std::string chunk(100000, 'z');
  // Up to 1,000,000 bytes in ten calls. Which call first sees the failure depends on timing, so
  // the loop stops there and checks nothing itself.
  for (int i = 0; i < 10; ++i)
    if (!(*w)->Write({reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()})) break;
  auto closed = (*w)->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "sftp: \"Failure\" (SSH_FX_FAILURE)");
}

TEST_F(SFTPClientTest, CloseAndLastDropEndTheConnection) {
  auto c = Connect(false, data_);
  ASSERT_TRUE(c);
  EXPECT_EQ(sshd_.Open(), 1);
  // Close is reached through a separate interface, so code that holds an OAuthClient has to cast
  // to it.
  auto* closable = dynamic_cast<ClosableClient*>(c.get());
  ASSERT_TRUE(closable);
  ASSERT_TRUE(closable->Close());
  // The unary plus turns each lambda into a plain function pointer. Without it the four lambdas
  // would have four different types, and the braced list could not be looped over.
  for (auto* call : {+[](OAuthClient& x) { return x.GetFileMetadata("a.txt").error().text(); },
                     +[](OAuthClient& x) { return x.ListDirectory("").error().text(); },
                     +[](OAuthClient& x) { return x.ReadFile("a.txt").error().text(); },
                     +[](OAuthClient& x) { return x.CreateFile("z").error().text(); }})
    EXPECT_EQ(call(*c), "connection closed");
  auto second = Connect(false, data_);
  ASSERT_TRUE(second);
  auto stream = second->ReadFile("a.txt");
  ASSERT_TRUE(stream);
  second.reset();  // the registry dropped without closing: the client closes itself
  // The server notices the end of a connection a little later, so the count is polled. Zero also
  // shows that the first client's connection has gone.
  EXPECT_TRUE(test_support::waitUntil([&] { return sshd_.Open() == 0; })) << sshd_.Open();
  std::vector<uint8_t> buf(10);
  EXPECT_FALSE((*stream)->Read(buf));  // a stream that outlives its client fails
}

TEST_F(SFTPClientTest, DroppedConnectionFailsCallsWithoutClose) {
  auto s = ssh::Session::Dial(Options());
  ASSERT_TRUE(s);
  // The client takes over the session, so this plain pointer is valid for as long as the client
  // lives.
  auto* session = s->get();
  SFTPClientOptions o;
  o.keepAliveInterval = std::chrono::milliseconds(200);
  auto c = NewSFTPROClient(std::move(*s), data_, o);
  ASSERT_TRUE(c);
  sshd_.CutAll();
  EXPECT_TRUE(session->WaitEnded(std::chrono::seconds(60)));
  // The call reports the transport's own error, not the "connection closed" text that follows a
  // deliberate Close.
  auto r = (*c)->GetFileMetadata("a.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ssh: Socket error: disconnected");
}

TEST_F(SFTPClientTest, CloseReportsAConnectionThatHadEnded) {
  auto s = ssh::Session::Dial(Options());
  ASSERT_TRUE(s);
  auto* session = s->get();
  auto c = NewSFTPROClient(std::move(*s), data_);
  ASSERT_TRUE(c);
  sshd_.CutAll();
  // Close must come after the session has seen the cut; otherwise it could still find a live
  // connection and end it normally.
  ASSERT_TRUE(session->WaitEnded(std::chrono::seconds(10)));
  auto closed = dynamic_cast<ClosableClient&>(**c).Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(),
            "ssh: the connection to 127.0.0.1:" + std::to_string(sshd_.Port()) + " had already ended");
}

// Follows files through creation, renaming and removal, with each step building on the names the
// earlier ones left behind. The contents are checked on disk after each change.
TEST_F(SFTPClientTest, NewFilesAndRenames) {
  auto c = Connect(true, data_);
  ASSERT_TRUE(c);
  auto* files = dynamic_cast<ReplacingClient*>(c.get());
  ASSERT_TRUE(files);
  // Returns an empty string on success, else the text of the error from opening or closing.
  auto write = [&](const std::string& path, std::string_view body) {
    auto w = files->CreateNewFile(path);
    if (!w) return w.error().text();
    EXPECT_TRUE((*w)->Write({reinterpret_cast<const uint8_t*>(body.data()), body.size()}));
    auto st = (*w)->Close();
    return st ? std::string() : st.error().text();
  };
  auto body = [&](const std::string& name) {
    std::ifstream in(data_ + "/" + name);
    return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string("<none>");
  };
  // CreateNewFile refuses a name that is taken, unlike CreateFile, which truncates. The server
  // answers with its general failure code, so the text does not say that the file exists.
  EXPECT_EQ(write("a.txt", "x"), R"(sftp: "Failure" (SSH_FX_FAILURE))");
  EXPECT_EQ(body("a.txt"), "hello");
  EXPECT_EQ(write("t1", "one"), "");
  EXPECT_EQ(write("t2", "two"), "");

  // The last argument says whether an existing target may be replaced. When it is false and the
  // target exists, both files stay as they were.
  auto kept = files->Rename("t1", "a.txt", false);
  ASSERT_FALSE(kept);
  EXPECT_EQ(body("a.txt"), "hello");
  EXPECT_EQ(body("t1"), "one");
  ASSERT_TRUE(files->Rename("t1", "a.txt", true));
  EXPECT_EQ(body("a.txt"), "one");
  ASSERT_TRUE(files->Rename("t2", "fresh", false));
  EXPECT_EQ(body("fresh"), "two");
  EXPECT_FALSE(fs::exists(data_ + "/t1") || fs::exists(data_ + "/t2"));

  // Closed and renamed in one go: onto a free name whole, never over a file.
  auto closeAndRename = [&](const std::string& from, const std::string& to, std::string_view text) {
    auto w = files->CreateNewFile(from);
    EXPECT_TRUE(w) << from;
    if (!w) return base::Status(base::fail(w.error()));
    std::string big(100000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(text[i % text.size()]);
    EXPECT_TRUE((*w)->Write({reinterpret_cast<const uint8_t*>(big.data()), big.size()}));
    return files->CloseAndRename(**w, from, to);
  };
  ASSERT_TRUE(closeAndRename("t3", "moved", "ab"));
  EXPECT_EQ(body("moved").size(), 100000u);
  EXPECT_EQ(body("moved").substr(0, 4), "abab");
  EXPECT_FALSE(fs::exists(data_ + "/t3"));
  // When the target is taken, the new data stays under its first name, so the caller has to remove
  // t4 itself.
  EXPECT_FALSE(closeAndRename("t4", "moved", "cd"));
  EXPECT_EQ(body("moved").substr(0, 4), "abab");
  EXPECT_EQ(body("t4").substr(0, 4), "cdcd");
  ASSERT_TRUE(files->Remove("t4"));
  ASSERT_TRUE(files->Remove("moved"));

  ASSERT_TRUE(files->Remove("fresh"));
  auto gone = files->Remove("fresh");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(ssh::IsNotExist(gone.error()));
  // The target is checked against the root as well as the source.
  EXPECT_TRUE(ssh::IsPermission(files->Rename("a.txt", "../x", true).error()));
}

// Each half of the paired call answers as its own call would.
TEST_F(SFTPClientTest, MetadataAndNewFileTogether) {
  auto c = Connect(true, data_);
  ASSERT_TRUE(c);
  auto* files = dynamic_cast<ReplacingClient*>(c.get());
  ASSERT_TRUE(files);
  // The cases run in order in the same folder, so each new name that should succeed has its own
  // number.
  struct Case {
    std::string path, newPath;
    std::string entry;    // the entry's name, or the look-up's error
    std::string created;  // "" when the new file was made, else its error
  } cases[] = {
      {"a.txt", "n1", "a.txt", ""},
      {"sub", "sub/n2", "sub", ""},
      {"missing", "n3", "file does not exist", ""},
      {"missing", "a.txt", "file does not exist", R"(sftp: "Failure" (SSH_FX_FAILURE))"},
      {"a.txt", "nofolder/n4", "a.txt", "file does not exist"},
      {"../up", "n5", R"("../up": path is outside the SFTP drive: permission denied)", ""},
      {"a.txt", "../n6", "a.txt", R"("../n6": path is outside the SFTP drive: permission denied)"},
  };
  for (const auto& k : cases) {
    // The halves are independent: with "missing" and "n3" the look-up fails, yet n3 is created. A
    // caller that gives up after a failed look-up still has an open new file to deal with.
    auto [entry, created] = files->GetMetadataAndCreateNew(k.path, k.newPath);
    EXPECT_EQ(entry ? entry->Name : entry.error().text(), k.entry) << k.path;
    EXPECT_EQ(created ? "" : created.error().text(), k.created) << k.newPath;
    if (!created) continue;
    EXPECT_TRUE((*created)->Write({reinterpret_cast<const uint8_t*>("new"), 3}));
    EXPECT_TRUE((*created)->Close());
    std::ifstream in(data_ + "/" + k.newPath);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new") << k.newPath;
  }
  auto entry = files->GetMetadataAndCreateNew("sub", "n7").first;
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Type, agentcore::files::kTypeDirectory);
  EXPECT_EQ(files->GetMetadataAndCreateNew("a.txt", "n8").first->Size, 5);
  // a.txt was looked up several times and once asked for as a new file, and its contents must have
  // survived that.
  std::ifstream in(data_ + "/a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
}

// With the server's own sftp program, which a test can stop.
class SilentSFTPServerTest : public ::testing::Test {
 protected:
  // A separate sftp program gives a process that can be stopped by itself while sshd keeps the
  // connection open.
  SilentSFTPServerTest() : sshd_(fakes::SshdFixture::Options{.sftpSubsystem = "/usr/lib/openssh/sftp-server"}) {}
  void SetUp() override {
    std::string why = sshd_.Start();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  // A stopped process does not act on an ordinary termination signal until it is continued, so it
  // is woken before the fixture shuts the server down.
  void TearDown() override {
    for (pid_t p : stopped_) ::kill(p, SIGCONT);
  }
  ssh::DialOptions Options() const { return fakes::DialOptionsFor(sshd_); }
  // Call this once a single client is connected, since exactly one sftp process is expected. The
  // list is stored before the checks, so TearDown can wake a process even if a check fails.
  void StopServer() {
    stopped_ = sshd_.SubsystemProcesses();
    ASSERT_EQ(stopped_.size(), 1u);
    ASSERT_EQ(::kill(stopped_[0], SIGSTOP), 0);
  }
  fakes::SshdFixture sshd_;
  std::vector<pid_t> stopped_;
};

TEST_F(SilentSFTPServerTest, UnansweredRequestsFailAfterTheTimeOut) {
  auto s = ssh::Session::Dial(Options());
  ASSERT_TRUE(s) << s.error().text();
  SFTPClientOptions o;
  // Long enough for a loaded machine's server to create the file.
  o.sftp.requestTimeout = std::chrono::milliseconds(2000);
  auto c = NewSFTPRWClient(std::move(*s), "", o);
  ASSERT_TRUE(c) << c.error().text();
  // The file is opened while the server still answers, so the time-out falls on the write or the
  // close and not on the open.
  auto w = (*c)->CreateFile("f.bin");
  ASSERT_TRUE(w) << w.error().text();
  StopServer();
  std::string block(1 << 20, 'w');
  auto wrote = (*w)->Write({reinterpret_cast<const uint8_t*>(block.data()), block.size()});
  auto closed = (*w)->Close();
  // Write may queue the whole block and succeed, which leaves Close to meet the time-out, or it
  // may fail itself. Either is accepted, and the first failure supplies the text.
  ASSERT_FALSE(wrote && closed);
  EXPECT_EQ((wrote ? closed : wrote).error().text(), "sftp: no reply from the server within 2s");
  // Every later call fails at once.
  auto later = (*c)->GetFileMetadata("f.bin");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), "sftp: no reply from the server within 2s");
}

// With a server that answers every folder with names that would leave it.
class ListingSFTPServerTest : public ::testing::Test {
 protected:
  // LISTING_SFTP_SERVER is a string literal set outside this file and joined to the command at
  // compile time.
  ListingSFTPServerTest()
      : sshd_(fakes::SshdFixture::Options{.sftpSubsystem = "/usr/bin/python3 " LISTING_SFTP_SERVER}) {}
  void SetUp() override {
    std::string why = sshd_.Start();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  fakes::SshdFixture sshd_;
};

TEST_F(ListingSFTPServerTest, NamesThatLeaveTheFolderAreRefused) {
  auto s = ssh::Session::Dial(fakes::DialOptionsFor(sshd_));
  ASSERT_TRUE(s) << s.error().text();
  auto c = NewSFTPROClient(std::move(*s), "/data");
  ASSERT_TRUE(c) << c.error().text();
  // The listing succeeds as a whole even though some names are bad. A refused entry keeps its name
  // but has an empty ID, so there is no path to open it by, and its type is "unknown".
  auto list = (*c)->ListDirectory("sub");
  ASSERT_TRUE(list) << list.error().text();
  std::vector<std::string> got;
  for (const auto& f : *list) got.push_back(f.ID + "|" + f.Name + "|" + f.Type + "|" + f.Error);
  // The message puts the quoted name in front of this text, with unprintable bytes escaped: a zero
  // byte between x and y shows as "x\x00y".
  const std::string invalid = ": [invalid-file-name]: File name contains invalid characters";
  // The server's "." and ".." are no entries; the rest are refused, each
  // in its place, and the plain ones listed.
  EXPECT_EQ(got, (std::vector<std::string>{"|a/b|unknown|\"a/b\"" + invalid,
                                           "|" + std::string("x\0y", 3) + "|unknown|\"x\\x00y\"" + invalid,
                                           "||unknown|\"\"" + invalid, "sub/ok.txt|ok.txt|file|",
                                           "sub/sub|sub|directory|"}));
}

}  // namespace
}  // namespace users
