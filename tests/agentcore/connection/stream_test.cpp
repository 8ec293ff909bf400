/*
 * Sends messages through a stream backed by a FakeConn, which records outgoing chunks and can fail
 * sends or hold back their acknowledgements, and feeds incoming chunks in by hand. On the way out,
 * writer calls become chunks with the stream's id and a status, and a failed send comes back from
 * that call or a later one. On the way in, Deliver puts chunks into a bounded buffer and
 * ReceiveMessage decodes them in delivery order. Error chunks, undecodable bodies, an overflow and
 * the end of input come out of ReceiveMessage as errors.
 */
#include "agentcore/connection/stream.h"

#include <gtest/gtest.h>

#include "vmcontrol/fake_conn.h"

namespace agentcore::connection {
namespace {

using vmcontrol::testing::FakeConn;

TEST(StreamWriter, ChunkForms) {
  auto conn = std::make_shared<FakeConn>();
  auto s = NewStream("u-1", 5, conn);
  auto n = s->Writer().Write(base::Bytes(10, 'x'));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 10u);
  ASSERT_TRUE(s->CloseWrite());
  // The flag picks the status: true gives 6, false gives chunkError. Both chunks still go out
  // although CloseWrite came before them.
  ASSERT_TRUE(s->Writer().WriteError(base::as_bytes("e"), true));
  ASSERT_TRUE(s->Writer().WriteError(base::as_bytes("e"), false));
  // One slot lets the outcome be stored even if it arrives before this thread reaches recv.
  auto ack = std::make_shared<base::Channel<Outcome>>(1);
  s->Writer().Enqueue(base::as_bytes("q"), ack);
  auto outcome = ack->recv();
  // Two layers are tested: the channel delivered an outcome, and that outcome holds no error.
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);

  ASSERT_EQ(conn->chunks.size(), 5u);
  struct Want {
    uint8_t status;
    bool content;
  } want[] = {{chunkData, true}, {chunkClose, false}, {6, true}, {chunkError, true}, {chunkData, true}};
  // The rows of want follow the order of the calls above, so index i is the i-th chunk sent.
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(conn->chunks[i].StreamID, 5u);
    EXPECT_EQ(conn->chunks[i].Status, want[i].status) << i;
    EXPECT_EQ(conn->chunks[i].Content.has_value(), want[i].content) << i;
  }
  EXPECT_EQ(conn->chunks[0].Content->size(), 10u);
  // The close chunk's content is nil on the wire.
  auto v = base::msgpack::parse(AgentCodec().Encode(conn->chunks[1]));
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->find("c")->is_nil());
}

TEST(StreamWriter, FailuresAreReturned) {
  auto conn = std::make_shared<FakeConn>();
  conn->fail_sends = true;
  auto s = NewStream("u", 1, conn);
  auto w = s->WriteMessage(std::string("x"));
  ASSERT_FALSE(w);
  // WriteMessage puts "sending failed: " before the connection's error, while CloseWrite below
  // returns the text bare.
  EXPECT_EQ(w.error().text(), "sending failed: connection closed");
  // Without its connection the writer fails the same way.
  auto orphan = NewStream("u", 2, conn);
  conn.reset();
  EXPECT_EQ(orphan->CloseWrite().error().text(), "connection closed");
}

TEST(StreamWriter, SendsAheadAndReportsALaterFailure) {
  auto conn = std::make_shared<FakeConn>();
  // Acknowledgements now pile up in held_acks until the test answers them, so it decides when each
  // send is seen to finish.
  conn->hold_acks = true;
  auto s = NewStream("u", 4, conn);
  // Writes return before their chunks are sent.
  for (uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(s->Writer().Write(base::Bytes(4, i)));
  ASSERT_EQ(conn->held_acks.size(), 3u);
  // Answered in send order: success, failure, success. The success after the failure must not hide
  // it.
  conn->held_acks[0]->try_send(std::nullopt);
  conn->held_acks[1]->try_send(base::Error("write: broken pipe"));
  conn->held_acks[2]->try_send(std::nullopt);
  // The second chunk's failure comes back with the next write, and stays.
  auto w = s->WriteMessage(std::string("x"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "sending failed: write: broken pipe");
  // The stored error is returned again, here without the prefix that WriteMessage adds.
  EXPECT_EQ(s->Writer().Write(base::Bytes(1, 9)).error().text(), "write: broken pipe");
  ASSERT_EQ(conn->held_acks.size(), 4u);  // the failed write sent nothing
  // Has to be answered before CloseWrite, which blocks this thread until the chunks ahead are
  // settled.
  conn->held_acks[3]->try_send(std::nullopt);
  // Close waits for the chunks ahead, still sends its chunk, and reports the failure.
  EXPECT_EQ(s->CloseWrite().error().text(), "write: broken pipe");
  // Three writes, one more chunk from the failing calls, and the close chunk at index 4.
  ASSERT_EQ(conn->chunks.size(), 5u);
  for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(conn->chunks[i].Content, base::Bytes(4, i));
  EXPECT_EQ(conn->chunks[4].Status, chunkClose);
}

TEST(Stream, BuffersInDeliveryOrderUntilTheEnd) {
  auto conn = std::make_shared<FakeConn>();
  auto s = NewStream("u", 3, conn);
  auto in = s->GetInput();
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(in.Deliver(StreamChunk{3, base::as_bytes(AgentCodec().Encode(int64_t{i})), chunkData}),
              StreamBuffer::Delivery::Taken);
  // Closing only stops new deliveries; the three chunks already buffered stay readable.
  in.Close();
  // Nothing after the close.
  EXPECT_EQ(in.Deliver(StreamChunk{3, std::nullopt, chunkData}), StreamBuffer::Delivery::Closed);
  for (int i = 0; i < 3; ++i) {
    int64_t v = -1;
    ASSERT_TRUE(s->ReceiveMessage(v));
    EXPECT_EQ(v, i);
  }
  int64_t v;
  // With the buffer drained, the close now shows up as EOF.
  auto end = s->ReceiveMessage(v);
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::is_eof(end.error()));
  EXPECT_EQ(end.error().text(), "EOF");
}

// Only unread bytes count against the bound; the chunk past it ends the
// input, and the reader gets what was kept, then the overflow.
TEST(Stream, KeepsAtMostItsBoundUnread) {
  auto conn = std::make_shared<FakeConn>();
  auto content = [](char c) { return base::as_bytes(AgentCodec().Encode(std::string(20, c))); };
  // A chunk is charged a fixed cost plus its encoded content. The strings are equally long, so
  // each costs the same and a bound of 3 * cost holds exactly three.
  const size_t cost = StreamBuffer::kChunkCost + content('a').size();
  auto s = NewStream("u", 7, conn, 3 * cost);
  auto in = s->GetInput();
  using D = StreamBuffer::Delivery;
  for (char c : {'a', 'b', 'c'}) ASSERT_EQ(in.Deliver(StreamChunk{7, content(c), chunkData}), D::Taken) << c;
  std::string got;
  ASSERT_TRUE(s->ReceiveMessage(got));  // a read frees room for one more
  EXPECT_EQ(got, std::string(20, 'a'));
  ASSERT_EQ(in.Deliver(StreamChunk{7, content('d'), chunkData}), D::Taken);
  // After the read of 'a', the chunks 'b', 'c' and 'd' use the full 3 * cost; 'e' would make it 4
  // * cost.
  EXPECT_EQ(in.Deliver(StreamChunk{7, content('e'), chunkData}), D::Overflow);
  EXPECT_TRUE(in.Closed());
  // Overflow is reported once, to the delivery that crossed the bound; later ones find the input
  // closed.
  EXPECT_EQ(in.Deliver(StreamChunk{7, content('f'), chunkData}), D::Closed);
  for (char c : {'b', 'c', 'd'}) {
    ASSERT_TRUE(s->ReceiveMessage(got)) << c;
    EXPECT_EQ(got, std::string(20, c));
  }
  auto end = s->ReceiveMessage(got);
  ASSERT_FALSE(end);
  EXPECT_FALSE(base::is_eof(end.error()));
  EXPECT_EQ(end.error().text(), fmt::format("[stream-overflow]: stream 7: more than {} bytes unread", 3 * cost));
  // A close after the overflow changes nothing.
  in.Close();
  // The overflow is not replaced by EOF, and reading again repeats it.
  EXPECT_EQ(s->ReceiveMessage(got).error().code(), "stream-overflow");
}

TEST(Stream, ErrorChunks) {
  auto conn = std::make_shared<FakeConn>();
  auto s = NewStream("u", 4, conn);
  auto in = s->GetInput();
  VMError peer{"their-code", "[their-code] m", nullptr, {}};
  // The chunks match the rows of want in order. The peer's text already starts with its code, and
  // the receiver puts the code in front again, hence the doubled "[their-code]".
  in.Deliver(StreamChunk{4, base::as_bytes(AgentCodec().Encode(peer)), chunkError});
  // An error chunk without content has nothing to decode and yields stream-gen-err.
  in.Deliver(StreamChunk{4, std::nullopt, chunkError});
  // The body is a number where an error record, a map, is expected, so the result is
  // stream-bad-err.
  in.Deliver(StreamChunk{4, base::as_bytes(AgentCodec().Encode(int64_t{1})), chunkError});
  // The same number in a data chunk is a valid message, but it fails against the string target and
  // yields stream-decode.
  in.Deliver(StreamChunk{4, base::as_bytes(AgentCodec().Encode(int64_t{1})), chunkData});
  in.Deliver(StreamChunk{4, base::as_bytes(AgentCodec().Encode(std::string("ok"))), chunkData});
  struct Want {
    const char* code;
    const char* text;
  } want[] = {
      {"their-code", "[their-code] [their-code] m"},
      {"stream-gen-err", "[stream-gen-err]: error signaled by remote side, no further information given"},
      {"stream-bad-err",
       "[stream-bad-err]: stream signaled error, but had invalid error body: msgpack: cannot decode uint64 as map"},
      {"stream-decode",
       "[stream-decode]: stream 4: failed to decode message body: msgpack: cannot decode uint64 as string"},
  };
  for (const auto& w : want) {
    std::string target;
    auto st = s->ReceiveMessage(target);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), w.code);
    EXPECT_EQ(st.error().text(), w.text);
  }
  std::string ok;
  ASSERT_TRUE(s->ReceiveMessage(ok));  // a failed read leaves the stream usable
  EXPECT_EQ(ok, "ok");
}

TEST(Stream, CloseReadEndsTheReader) {
  auto conn = std::make_shared<FakeConn>();
  auto s = NewStream("u", 6, conn);
  // Closing from the reading side closes the input too, so the read below gets EOF instead of
  // waiting for a chunk.
  ASSERT_TRUE(s->CloseRead());
  EXPECT_TRUE(s->GetInput().Closed());
  int64_t v;
  EXPECT_TRUE(base::is_eof(s->ReceiveMessage(v).error()));
}

}  // namespace
}  // namespace agentcore::connection
