/*
 * Checks that the file system handler refuses bad paths and protected destinations before any
 * operation starts. Each request is built field by field as a MessagePack map and sent through a
 * fake connection to a handler over a counting file system. The reply's error code shows which
 * rule refused it, and the counter shows whether the operation was reached. A last request is
 * written byte by byte, to send text that the normal writer would not let through.
 */
#include "vmcontrol/handlers/fs.h"

#include <gtest/gtest.h>

#include <atomic>

#include "vmcontrol/fake_conn.h"

namespace vmcontrol::handlers {
namespace {

using base::msgpack::Value;

// Counts the operations that reach the file system; each succeeds.
class CountingFileSystem : public FileSystem {
 public:
  // A refused request must leave this at 0 and a served one must bring it to 1, so each override
  // below adds exactly one, directly or through hit or file.
  std::atomic<int> calls{0};
  base::Status Create(const base::Context&, fs::CreateParams, bool) override { return hit(); }
  base::Result<fs::File> CreateDirectory(const base::Context&, fs::CreateDirectoryParams, bool) override {
    return file();
  }
  base::Result<fs::File> CreateSymlink(const base::Context&, fs::CreateSymlinkParams, bool) override { return file(); }
  base::Status Delete(const base::Context&, fs::DeleteParams, bool) override { return hit(); }
  base::Result<agentcore::files::FileTransferStats> DownloadFile(const base::Context&, fs::DownloadFileParams,
                                                                 bool) override {
    ++calls;
    return agentcore::files::FileTransferStats{};
  }
  base::Result<std::vector<fs::File>> ListDirectory(const base::Context&, fs::ListDirectoryParams, bool) override {
    ++calls;
    return std::vector<fs::File>{};
  }
  base::Result<fs::File> Move(const base::Context&, fs::MoveParams, bool) override { return file(); }
  base::Result<base::Bytes> Read(const base::Context&, fs::ReadParams, bool) override {
    ++calls;
    return base::Bytes{};
  }
  base::Result<fs::File> Rename(const base::Context&, fs::RenameParams, bool) override { return file(); }
  base::Status Upload(const base::Context&, fs::UploadParams, bool) override { return hit(); }
  base::Status Write(const base::Context&, fs::WriteParams, bool) override { return hit(); }

 private:
  // Shared by the operations that return only a status, while file below does the same for those
  // that return a file entry.
  base::Status hit() {
    ++calls;
    return {};
  }
  base::Result<fs::File> file() {
    ++calls;
    return fs::File{};
  }
};

// Building the map from loose pairs, not from a parameter struct, lets a case send a field of the
// wrong type, an extra field, or bytes where text is usual.
std::string payload(std::vector<std::pair<Value, Value>> entries) {
  base::msgpack::Writer w;
  w.value(Value::map(std::move(entries)));
  return w.take();
}
Value text(std::string_view s) { return Value::str(std::string(s)); }
// The length must be given, since a plain C string would end at the NUL. The visible part,
// sb/.morvane, has 11 characters, and the NUL makes 12.
const std::string kNulFolder = std::string("sb/.morvane\0", 12);

TEST(FSHandlerPaths, NulBytesAndTheHiddenFolderAreRefusedBeforeTheFileSystem) {
  struct Case {
    const char* name;
    const char* type;
    std::vector<std::pair<Value, Value>> fields;
    const char* code;  // nullptr: served
  };
  const Value drive = text("d1");
  // A path with a NUL gets invalid-path even where its visible part names the hidden folder,
  // because the system would stop reading at the NUL and open that folder. Three rows break UTF-8:
  // C0 AF is an overlong form of the slash, a lone E9 starts a sequence that never continues, and
  // E2 82 lacks its third byte. Well-formed names that would create or fill the hidden folder get
  // restricted-action instead. The two served rows mark the limits: b.morvane merely ends like the
  // folder's name, and listing the folder without elevation is allowed.
  const Case cases[] = {
      {"rename a NUL-ended hidden folder", "fs:rename_elevated",
       {{text("driveID"), drive}, {text("path"), text(kNulFolder)}, {text("newName"), text("exposed")}},
       "invalid-path"},
      {"delete a NUL-ended hidden folder", "fs:delete_path_elevated",
       {{text("driveID"), drive}, {text("path"), text(kNulFolder)}},
       "invalid-path"},
      {"list even where listing the folder is allowed", "fs:list_dir",
       {{text("driveID"), drive}, {text("path"), text(kNulFolder)}}, "invalid-path"},
      {"path sent as bytes", "fs:read",
       {{text("driveID"), drive}, {text("path"), Value::bin(kNulFolder)}}, "invalid-path"},
      {"a name cut short", "fs:create",
       {{text("driveID"), drive}, {text("path"), text("/")}, {text("name"), text(std::string("z\0y", 3))}},
       "invalid-path"},
      {"move destination", "fs:move",
       {{text("driveID"), drive}, {text("path"), text("/a")}, {text("newDriveID"), drive},
        {text("newDir"), text(std::string("/b\0", 3))}},
       "invalid-path"},
      {"link place", "fs:create_symlink",
       {{text("driveID"), drive}, {text("path"), text("/a")},
        {text("symParams"), Value::map({{text("driveID"), drive}, {text("path"), text(std::string("/l\0", 3))}})}},
       "invalid-path"},
      {"upload path", "fs:upload",
       {{text("driveID"), drive}, {text("paths"), Value::array({text("/a"), text(std::string("/b\0", 3))})}},
       "invalid-path"},
      // Paths and names are UTF-8 text, whether sent as str or as bytes.
      {"a name that is not UTF-8", "fs:create_elevated",
       {{text("driveID"), drive}, {text("path"), text("/")}, {text("name"), Value::bin("made\xC0\xAF.txt")}},
       "invalid-path"},
      {"a path that is not UTF-8", "fs:read", {{text("driveID"), drive}, {text("path"), Value::bin("caf\xE9")}},
       "invalid-path"},
      {"a new name cut inside a character", "fs:rename",
       {{text("driveID"), drive}, {text("path"), text("/a")}, {text("newName"), Value::bin("b\xE2\x82")}},
       "invalid-path"},
      {"rename onto the hidden folder", "fs:rename",
       {{text("driveID"), drive}, {text("path"), text("sb/planted")}, {text("newName"), text(".morvane")}},
       "restricted-action"},
      {"make the hidden folder", "fs:create_dir",
       {{text("driveID"), drive}, {text("path"), text("/")}, {text("name"), text(".morvane")}}, "restricted-action"},
      // A neighbour of the wrong type does not hide the destination.
      {"move into the hidden folder beside a bad field", "fs:move",
       {{text("driveID"), drive}, {text("path"), text("/a")}, {text("newDriveID"), drive},
        {text("newDir"), text("/.morvane")}, {text("paths"), Value::integer(5)}},
       "restricted-action"},
      {"plain rename", "fs:rename",
       {{text("driveID"), drive}, {text("path"), text("sb/a")}, {text("newName"), text("b.morvane")}}, nullptr},
      {"list the hidden folder", "fs:list_dir", {{text("driveID"), drive}, {text("path"), text("/.morvane")}},
       nullptr},
  };
  // Every case gets a new file system and handler, so the counter belongs to one request alone.
  for (const auto& c : cases) {
    auto files = std::make_shared<CountingFileSystem>();
    auto handler = NewFSHandler(files);
    auto conn = std::make_shared<testing::FakeConn>();
    handler->Handle(conn->MakeRequest(3, c.type, payload(c.fields)));
    ASSERT_EQ(conn->replies.size(), 1u) << c.name;
    const auto& reply = conn->replies[0];
    // A row without a code expects success and exactly one operation, which guards against a
    // handler that refuses too much or answers without doing the work.
    if (!c.code) {
      EXPECT_FALSE(reply.IsError) << c.name;
      EXPECT_EQ(files->calls, 1) << c.name;
      continue;
    }
    // This has to be fatal, because decoding an ordinary reply as an error would only give a
    // misleading second failure.
    ASSERT_TRUE(reply.IsError) << c.name;
    agentcore::connection::VMError e;
    ASSERT_TRUE(agentcore::connection::AgentCodec().Decode(reply.Payload, e)) << c.name;
    EXPECT_EQ(e.Code, c.code) << c.name;
    // The right code is not enough by itself: the refusal must also have come before the operation
    // ran.
    EXPECT_EQ(files->calls, 0) << c.name;
  }
  // The same as a str a peer sent: this side's writer would repair it.
  const std::string bad = "made\xC0\xAF.txt";
  base::msgpack::Writer w;
  // Three pairs make six strings. The loop writes five of them, ending with the key name, and the
  // raw bytes below supply its value. A different count here would make the payload malformed, and
  // the request could then fail for another reason than the bad name.
  w.map_header(3);
  for (const char* t : {"driveID", "d1", "path", "/", "name"}) w.str(t);
  // A short MessagePack string starts with one byte, 0xA0 combined with the length, which works
  // for up to 31 bytes. The name has 10 bytes, so the header is 0xAA. A name of 32 bytes or more
  // would need another header form.
  w.raw(std::string(1, static_cast<char>(0xA0 | bad.size())) + bad);
  auto files = std::make_shared<CountingFileSystem>();
  auto conn = std::make_shared<testing::FakeConn>();
  NewFSHandler(files)->Handle(conn->MakeRequest(4, "fs:create_dir", w.take()));
  ASSERT_EQ(conn->replies.size(), 1u);
  agentcore::connection::VMError e;
  ASSERT_TRUE(agentcore::connection::AgentCodec().Decode(conn->replies[0].Payload, e));
  // The code matches the one for the same name sent as bytes in the table, so the check does not
  // depend on the wire type.
  EXPECT_EQ(e.Code, "invalid-path");
  EXPECT_EQ(files->calls, 0);
}

}  // namespace
}  // namespace vmcontrol::handlers
