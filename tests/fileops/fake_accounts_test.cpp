// The scripted account client and the recording connection behave as the
// transfer tests rely on.
#include <gtest/gtest.h>

#include <thread>

#include "fakes/accounts/recording_conn.h"
#include "fakes/accounts/scripted_client.h"

namespace fakes {
namespace {

// The listing's order is kept, so comparisons against this also check the order of entries.
std::vector<std::string> ids(const std::vector<users::File>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.ID);
  return out;
}

// Both ID styles run through the same tree, and each call takes the ID the one before it returned,
// so a style whose IDs could be listed but not looked up again would fail here.
TEST(ScriptedClient, IDsInBothStylesAreAcceptedBack) {
  for (auto style : {ScriptedClient::IDs::Dropbox, ScriptedClient::IDs::SFTP}) {
    bool dropbox = style == ScriptedClient::IDs::Dropbox;
    ScriptedClient c(style);
    c.AddFile("Docs/a.txt", "abc");
    c.AddFile("top.bin", "t");
    auto root = c.ListDirectory("");
    ASSERT_TRUE(root);
    EXPECT_EQ(ids(*root), dropbox ? (std::vector<std::string>{"/Docs", "/top.bin"})
                                  : (std::vector<std::string>{"./Docs", "./top.bin"}));
    auto docs = c.ListDirectory((*root)[0].ID);
    ASSERT_TRUE(docs);
    // SFTP style marks only entries of the root with "./": the folder is "./Docs", but the file in
    // it is "Docs/a.txt". Dropbox style keeps the leading slash at both depths.
    EXPECT_EQ(ids(*docs), (std::vector<std::string>{dropbox ? "/Docs/a.txt" : "Docs/a.txt"}));
    auto meta = c.GetFileMetadata((*docs)[0].ID);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->Name, "a.txt");
    EXPECT_EQ(meta->Size, 3);
    EXPECT_EQ(c.GetFileMetadata("")->ID, dropbox ? "" : ".");
  }
}

TEST(ScriptedClient, ScriptedErrorsAndReads) {
  ScriptedClient c(ScriptedClient::IDs::Dropbox);
  c.AddFile("a", "0123456789");
  // The error is scripted before the directory exists, and it still wins over the listing once
  // AddDir has made it.
  c.FailOn(ScriptedClient::Op::ListDirectory, "/deep", base::Error("listing failed"));
  c.AddDir("deep");
  auto listed = c.ListDirectory("/deep");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(), "listing failed");

  auto readAll = [&](ScriptedClient::ReadScript s) -> base::Result<std::string> {
    c.ScriptRead("a", s);
    TRY_ASSIGN(auto r, c.ReadFile("/a"));
    std::string out;
    // Four bytes are fewer than the ten in the file, so endAfter 3 falls inside the first read and
    // failAfter 5 inside the second.
    uint8_t buf[4];
    while (true) {
      // A failing read returns from the lambda here, so Close is skipped and only the reader's
      // destruction ends the read.
      TRY_ASSIGN(size_t n, r->Read(buf));
      if (n == 0) break;
      out.append(reinterpret_cast<char*>(buf), n);
    }
    TRY(r->Close());
    return out;
  };
  EXPECT_EQ(readAll({}).value(), "0123456789");
  EXPECT_EQ(readAll({.endAfter = 3}).value(), "012");
  auto failed = readAll({.failAfter = 5, .failure = base::Error("boom")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "boom");
  // Three reads ran and the failed one never reached Close: two closes are counted, yet no read is
  // left open.
  EXPECT_EQ(c.OpenReads(), 0);
  EXPECT_EQ(c.Closes("a"), 2);

  c.ScriptRead("a", {.block = true});
  std::thread t([&] {
    auto r = c.ReadFile("a");
    uint8_t buf[16];
    EXPECT_EQ(r.value()->Read(buf).value(), 10u);
  });
  // The open count is only looked at once the thread is known to be blocked in its read; without
  // the wait it could still be 0.
  ASSERT_TRUE(c.WaitBlocked(1));
  EXPECT_EQ(c.OpenReads(), 1);
  c.Release("a");
  t.join();
  EXPECT_EQ(c.OpenReads(), 0);
  EXPECT_EQ(c.MaxOpenReads(), 1);
}

TEST(RecordingConn, NumbersStreamsAndTimesTheirChunks) {
  // The connection reads this variable through the lambda, so chunk times move only when the test
  // moves them.
  auto now = std::chrono::steady_clock::time_point{};
  auto conn = std::make_shared<RecordingConn>([&] { return now; });
  auto ctx = conn->RequestContext();
  auto maker = agentcore::connection::StreamMakerFromContext(ctx);
  ASSERT_TRUE(maker);
  auto s1 = (*maker)(agentcore::connection::StreamWriteOnly);
  auto s2 = (*maker)(agentcore::connection::StreamWriteOnly);
  ASSERT_TRUE(s1 && s2);
  now += std::chrono::milliseconds(30);
  ASSERT_TRUE((*s2)->EnqueueMessage(std::string("two")));
  ASSERT_TRUE((*s1)->CloseWrite());
  EXPECT_EQ(conn->Streams(), (std::vector<uint32_t>{1, 2}));
  auto of2 = conn->ChunksOf(2);
  // Stream 2 was never closed, so it holds the open chunk and the message, 30 ms apart by the
  // hand-moved clock.
  ASSERT_EQ(of2.size(), 2u);
  EXPECT_EQ(of2[0].chunk.Status, agentcore::connection::chunkOpen);
  EXPECT_EQ(of2[1].at - of2[0].at, std::chrono::milliseconds(30));
  EXPECT_EQ(conn->Messages<std::string>(2), (std::vector<std::string>{"two"}));
  EXPECT_EQ(conn->ChunksOf(1).back().chunk.Status, agentcore::connection::chunkClose);

  conn->RefuseStreams(true);
  EXPECT_FALSE((*maker)(agentcore::connection::StreamWriteOnly));
  conn->FailSends(true);
  EXPECT_FALSE((*s1)->CloseWrite());
}

}  // namespace
}  // namespace fakes
