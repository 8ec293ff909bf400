/*
 * Checks how a drive type leads to a file operator, and what file records and coded errors look
 * like to their receivers. The registry picks the factory registered for the type and calls it
 * with the drive's metadata; an unknown type falls back to the "native" factory and logs an error,
 * and without that factory the call fails. Records are encoded and parsed back to see which keys
 * are present, and each error is compared by code and by text.
 */
#include <gtest/gtest.h>

#include "agentcore/files/fileops/errors.h"
#include "agentcore/files/fileops/fileoperator.h"
#include "agentcore/files/files.h"
#include "vmcontrol/drives/stub_operator.h"
#include "vmcontrol/log_capture.h"

namespace agentcore::files::fileops {
namespace {

using vmcontrol::testing::LogCapture;
using vmcontrol::testing::StubOperator;

// Makes a new operator on each call, so unequal pointers in the tests show that the registry runs
// the factory every time and keeps no instance.
FileOperatorFactory stub_factory() {
  return [](const base::json::Value&) -> FileOperatorPtr { return std::make_shared<StubOperator>(); };
}

TEST(Registry, NativeAndFallback) {
  FileOperatorRegistry reg({{"native", stub_factory()}});
  auto a = reg.CreateFileOperator("native", {});
  auto b = reg.CreateFileOperator("native", {});
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);

  // Set up after the two native lookups and before the fallback, so that the single line expected
  // below belongs to the fallback.
  LogCapture log(logger::LogLevel::Error);
  auto c = reg.CreateFileOperator("onedrive", {});
  ASSERT_TRUE(c);
  EXPECT_NE(*c, nullptr);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(LogCapture::Has(lines[0],
                              "No fileoperator registered for drive type: onedrive: Using default native file operator "
                              "to help in recovery"))
      << lines[0];
}

TEST(Registry, EmptyRegistryFails) {
  FileOperatorRegistry reg;
  LogCapture log(logger::LogLevel::Error);
  auto r = reg.CreateFileOperator("box", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no fileoperator registered for drive type: box: Unable to recover");
  auto lines = log.lines();
  // One line more than a fallback that works: the missing native factory is logged as well.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(LogCapture::Has(lines[1], "No native fileoperator registered: Unable to recover")) << lines[1];
}

TEST(Registry, LaterRegistrationReplacesAndAbsentOperatorFails) {
  FileOperatorRegistry reg;
  // Both operators are made outside their factories, so comparing pointers tells which factory
  // ran.
  auto first = std::make_shared<StubOperator>();
  auto second = std::make_shared<StubOperator>();
  reg.RegisterFileOperator("box", [&](const base::json::Value&) -> FileOperatorPtr { return first; });
  reg.RegisterFileOperator("box", [&](const base::json::Value&) -> FileOperatorPtr { return second; });
  EXPECT_EQ(*reg.CreateFileOperator("box", {}), second);

  // The type is registered, but its factory yields no operator. That becomes an error, so a caller
  // does not get a null operator inside a successful result.
  reg.RegisterFileOperator("dropbox", [](const base::json::Value&) -> FileOperatorPtr { return nullptr; });
  auto none = reg.CreateFileOperator("dropbox", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "fileoperator for drive type dropbox could not be made from the drive's metadata");
}

// The records travel as MessagePack.
TEST(FileRecords, OptionalKeysLeftOut) {
  // The parsed value is a temporary, so a pointer from find is only compared within the same
  // expression and must not be kept.
  auto keys = [](const auto& rec) { return *base::msgpack::parse(base::msgpack::encode(rec)); };
  files::File f;
  f.ID = "D:\\a";
  f.Type = files::kTypeFile;
  EXPECT_EQ(keys(f).find("link"), nullptr);
  EXPECT_EQ(keys(f).find("error"), nullptr);
  // mimeType was not set either, yet its key is written; only link and error depend on having a
  // value.
  EXPECT_NE(keys(f).find("mimeType"), nullptr);
  f.LinkTarget = "D:\\b";
  f.Error = "lstat failed";
  EXPECT_NE(keys(f).find("link"), nullptr);
  EXPECT_NE(keys(f).find("error"), nullptr);

  EXPECT_EQ(keys(files::FileTransferStats{}).find("error"), nullptr);
  EXPECT_NE(keys(files::FileTransferStats{}).find("bytesTotal"), nullptr);
  files::CurrentFileTransferStats c;
  EXPECT_EQ(keys(c).find("error"), nullptr);
  EXPECT_EQ(c.Type, "file");
  // A default VMError is enough to bring the key back: presence depends on the pointer, not on
  // what the error says.
  c.Error = std::make_shared<connection::VMError>();
  EXPECT_NE(keys(c).find("error"), nullptr);
}

// Each text begins with its code in brackets, so changing a code means changing both columns.
TEST(CodedErrors, TextsAndCodes) {
  struct Case {
    const base::Error& err;
    const char* code;
    const char* text;
  } cases[] = {
      {ErrPathDNE(), "path-dne", "[path-dne]: path does not exist"},
      {ErrNotADirectory(), "not-a-directory", "[not-a-directory]: path does not refer to a directory"},
      {ErrIsDirectory(), "is-directory", "[is-directory]: path refers to a directory"},
      {ErrFileExists(), "file-exists", "[file-exists]: File already exists at destination"},
      {ErrDestReadOnly(), "dest-read-only", "[dest-read-only]: Cannot perform operation, destination read-only"},
      {ErrEmptyFileName(), "empty-file-name", "[empty-file-name]: File name cannot be empty"},
      {ErrInvalidFileName(), "invalid-file-name", "[invalid-file-name]: File name contains invalid characters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.code(), c.code);
    EXPECT_EQ(c.err.text(), c.text);
  }
}

}  // namespace
}  // namespace agentcore::files::fileops
