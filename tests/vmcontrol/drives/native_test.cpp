#include "vmcontrol/files/fileops/native.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "host_files.h"

#include "fake_runner.h"
#include "temp_dir.h"
#include "vmcontrol/connection/request.h"
#include "platform/system/file_attributes.h"
#include "vmcontrol/files/fileops/errors.h"

namespace vmcontrol::fileops {
namespace {

namespace stdfs = std::filesystem;
using vmcontrol::testing::slurp;
using vmcontrol::testing::spit;
using testing::TempDir;

// Records the ACL it is asked to apply.
class RecordingDriver : public acls::ACLsPermissionsDriver {
 public:
  base::Status RemoveACL(const std::string& path, bool) override {
    removed = path;
    return {};
  }
  base::Status SetACL(const std::string& path, const acls::ACL* acl, bool) override {
    setPath = path;
    applied = *acl;
    return {};
  }
  std::string removed, setPath;
  acls::ACL applied;
};

base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

class NativeOperator : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = drive_.path() + "/d";
    stdfs::create_directory(root_);
    NativeDeps deps;
    deps.commandRunner = runner_;
    deps.aclsPermissionsDriver = driver_;
    deps.mapper = platform::HostPathMapper({{'D', root_}});
    op_ = NewNativeFileOperator(deps);
    auto user = std::make_shared<users::UserInfo>();
    session_ = std::make_shared<users::Session>();
    session_->User = user;
  }
  std::string host(const std::string& rel) const { return root_ + "/" + rel; }
  base::Context withSession() const { return connection::WithRequestContext(ctx_, session_, nullptr, {}); }

  TempDir drive_;
  std::string root_;
  std::shared_ptr<testing::FakeRunner> runner_ = std::make_shared<testing::FakeRunner>();
  std::shared_ptr<RecordingDriver> driver_ = std::make_shared<RecordingDriver>();
  FileOperatorPtr op_;
  base::Context ctx_ = base::Context::background();
  std::shared_ptr<users::Session> session_;
};

TEST(NameRule, Table) {
  struct Case {
    const char* name;
    const char* code;
  } cases[] = {{"", "empty-file-name"}, {"a/b", "invalid-file-name"}, {"a\\b", "invalid-file-name"},
               {"a<b", "invalid-file-name"}, {"a..b", "invalid-file-name"}, {"..", "invalid-file-name"},
               {"x{}", "invalid-file-name"}, {"a.b", nullptr}, {"{x}", nullptr}, {"a>b", nullptr},
               {".hidden", nullptr}, {"naïve 日本", nullptr}};
  for (const auto& c : cases) {
    auto r = validateFileName(c.name);
    if (c.code) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().code(), c.code) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
}

TEST(MoveCommandText, QuotesEveryPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"D:\\a b", "'D:\\a b'"},
               {"D:\\it's", "'D:\\it''s'"},
               {"D:\\x\xE2\x80\x99y", "'D:\\x\xE2\x80\x99\xE2\x80\x99y'"},
               {"\xE2\x80\x98\xE2\x80\x9B", "'\xE2\x80\x98\xE2\x80\x98\xE2\x80\x9B\xE2\x80\x9B'"},
               {"D:\\[1]*;$(x)", "'D:\\[1]*;$(x)'"},
               {"\xE2\x80\x9C", "'\xE2\x80\x9C'"}};  // a double quote mark is no single quote
  for (const auto& c : cases) EXPECT_EQ(shellQuote(c.in), c.out) << c.in;
  EXPECT_EQ(MoveCommand("D:\\a'[1]", "D:\\dest"), "Move-Item -LiteralPath 'D:\\a''[1]' -Destination 'D:\\dest'");
}

TEST_F(NativeOperator, CreateWriteAndRead) {
  ASSERT_TRUE(op_->Create(ctx_, "D:\\", "new.txt", "overwrite", true));
  EXPECT_EQ(slurp(host("new.txt")), "");
  spit(host("new.txt"), "0123456789");
  EXPECT_EQ(op_->Create(ctx_, "D:\\", "new.txt", "overwrite", true).error().code(), "file-exists");
  ASSERT_TRUE(op_->Create(ctx_, "D:\\", "new.txt", "append", true));
  EXPECT_EQ(slurp(host("new.txt")), "0123456789");
  EXPECT_TRUE(IsNotExist(op_->Create(ctx_, "D:\\missing", "x", "append", true).error()));

  ASSERT_TRUE(op_->Write(ctx_, "D:\\new.txt", "append", bytes("ab"), true));
  EXPECT_EQ(slurp(host("new.txt")), "0123456789ab");
  ASSERT_TRUE(op_->Write(ctx_, "D:\\fresh.txt", "append", bytes("xy"), true));
  EXPECT_EQ(slurp(host("fresh.txt")), "xy");
  ASSERT_TRUE(op_->Write(ctx_, "D:\\new.txt", "overwrite", bytes("z"), true));
  EXPECT_EQ(slurp(host("new.txt")), "z");

  spit(host("r.txt"), "0123456789");
  struct Case {
    uint64_t offset, length;
    const char* out;
  } cases[] = {{0, 0, "0123456789"}, {4, 0, "456789"}, {2, 3, "234"}, {8, 5, "89"}, {0, 10, "0123456789"}};
  for (const auto& c : cases) {
    auto r = op_->Read(ctx_, "D:\\r.txt", c.offset, c.length, true);
    ASSERT_TRUE(r) << c.offset << "," << c.length << ": " << r.error().text();
    EXPECT_EQ(base::as_text(*r), c.out) << c.offset << "," << c.length;
  }
  EXPECT_EQ(op_->Read(ctx_, "D:\\r.txt", 10, 1, true).error().text(), "EOF");
  EXPECT_EQ(op_->Read(ctx_, "D:\\r.txt", 10, 0, true)->size(), 0u);
}

TEST_F(NativeOperator, ListingAndLookups) {
  stdfs::create_directory(host("dir"));
  stdfs::create_directory(host("empty"));
  spit(host("dir/.secret"), "s");
  spit(host("dir/b.png"), "pic");
  stdfs::create_symlink(host("dir/b.png"), host("dir/link"));

  auto all = op_->ListDirectory(ctx_, "D:\\dir", true, true);
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Name, ".secret");
  EXPECT_TRUE((*all)[0].Hidden);
  EXPECT_EQ((*all)[1].ID, "D:\\dir\\b.png");
  EXPECT_EQ((*all)[1].Type, "file");
  EXPECT_EQ((*all)[1].Size, 3);
  EXPECT_EQ((*all)[1].MimeType, "image/png");
  EXPECT_EQ((*all)[1].Perm, 0666u);
  EXPECT_EQ((*all)[2].Type, "symlink");
  EXPECT_EQ((*all)[2].LinkTarget, host("dir/b.png"));

  auto visible = op_->ListDirectory(ctx_, "D:\\dir", false, true);
  ASSERT_EQ(visible->size(), 2u);
  EXPECT_EQ((*visible)[0].Name, "b.png");

  auto empty = op_->ListDirectory(ctx_, "D:\\empty", false, true);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(op_->ListDirectory(ctx_, "D:\\dir\\b.png", false, true).error().code(), "not-a-directory");
  EXPECT_EQ(op_->ListDirectory(ctx_, "D:\\nope", false, true).error().code(), "path-dne");

  auto dir = op_->GetFile(ctx_, "D:\\dir", true);
  EXPECT_EQ(dir->Type, "directory");
  EXPECT_EQ(dir->MimeType, "inode/directory");
  EXPECT_EQ(op_->GetFile(ctx_, "D:\\dir\\link", true)->LinkTarget, host("dir/b.png"));
  auto missing = op_->GetFile(ctx_, "D:\\nope", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "fileoperator: failed to stat path: D:\\nope: lstat D:\\nope: no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST_F(NativeOperator, FoldersDeleteAndRename) {
  auto made = op_->CreateDirectory(ctx_, "D:\\", "sub", true);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->ID, "D:\\sub");
  EXPECT_TRUE(stdfs::is_directory(host("sub")));
  auto again = op_->CreateDirectory(ctx_, "D:\\", "sub", true);
  EXPECT_EQ(again.error().text(), "failed to create directory: mkdir D:\\sub: file exists");
  EXPECT_EQ(op_->CreateDirectory(ctx_, "D:\\", "a{}", true).error().code(), "invalid-file-name");
  EXPECT_EQ(op_->CreateDirectory(ctx_, "D:\\", "", true).error().code(), "empty-file-name");
  EXPECT_EQ(op_->CreateDirectory(ctx_, "D:\\nope", "x", true).error().code(), "path-dne");
  spit(host("f"), "x");
  EXPECT_EQ(op_->CreateDirectory(ctx_, "D:\\f", "x", true).error().code(), "not-a-directory");

  EXPECT_EQ(op_->Delete(ctx_, "D:\\sub", false, true).error().code(), "is-directory");
  spit(host("sub/inner"), "x");
  ASSERT_TRUE(op_->Delete(ctx_, "D:\\sub", true, true));
  EXPECT_FALSE(stdfs::exists(host("sub")));
  ASSERT_TRUE(op_->Delete(ctx_, "D:\\f", false, true));
  EXPECT_EQ(op_->Delete(ctx_, "D:\\f", false, true).error().code(), "path-dne");

  spit(host("a"), "1");
  spit(host("b"), "2");
  EXPECT_TRUE(op_->Rename(ctx_, "D:\\ghost", "ghost", true));  // same name: nothing looked up
  EXPECT_EQ(op_->Rename(ctx_, "D:\\a", "b", true).error().code(), "file-exists");
  EXPECT_EQ(op_->Rename(ctx_, "D:\\ghost", "c", true).error().code(), "path-dne");
  EXPECT_EQ(op_->Rename(ctx_, "D:\\a", "x/y", true).error().code(), "invalid-file-name");
  ASSERT_TRUE(op_->Rename(ctx_, "D:\\a", "c", true));
  EXPECT_EQ(slurp(host("c")), "1");
}

TEST_F(NativeOperator, MoveTakesLiteralPaths) {
  stdfs::create_directory(host("dest"));
  spit(host("it's [1]\xE2\x80\x99"), "m");
  spit(host("dest/taken"), "t");
  spit(host("taken"), "u");
  auto ctx = withSession();
  EXPECT_EQ(op_->Move(ctx, "D:\\taken", "D:\\dest", true).error().code(), "file-exists");
  EXPECT_EQ(op_->Move(ctx_, "D:\\it's [1]\xE2\x80\x99", "D:\\dest", true).error().text(),
            "fileoperator: no session in context");
  ASSERT_TRUE(op_->Move(ctx, "D:\\it's [1]\xE2\x80\x99", "D:\\dest", true));
  EXPECT_EQ(slurp(host("dest/it's [1]\xE2\x80\x99")), "m");
  EXPECT_TRUE(runner_->calls().empty());  // nothing goes through a shell
  auto failed = op_->Move(ctx, "D:\\gone", "D:\\dest", true);
  EXPECT_EQ(failed.error().text(),
            "failed to move file to different device: rename D:\\gone D:\\dest\\gone: no such file or directory");
}

TEST_F(NativeOperator, LinksNeverLeadOutOfTheDrive) {
  TempDir outside;
  spit(outside.path() + "/secret", "s");
  stdfs::create_symlink(outside.path(), host("out"));
  stdfs::create_symlink(outside.path() + "/secret", host("secret"));
  stdfs::create_symlink(outside.path() + "/vanished", host("dangling"));

  const std::string refused = ": path leads outside the drive root";
  EXPECT_EQ(op_->Read(ctx_, "D:\\secret", 0, 0, true).error().text(), "open D:\\secret" + refused);
  EXPECT_EQ(op_->Read(ctx_, "D:\\out\\secret", 0, 0, true).error().text(), "open D:\\out\\secret" + refused);
  EXPECT_TRUE(IsPermission(op_->Write(ctx_, "D:\\out\\new", "overwrite", bytes("x"), true).error()));
  EXPECT_TRUE(IsPermission(op_->Write(ctx_, "D:\\dangling", "overwrite", bytes("x"), true).error()));
  EXPECT_FALSE(stdfs::exists(outside.path() + "/new"));
  EXPECT_FALSE(stdfs::exists(outside.path() + "/vanished"));
  EXPECT_TRUE(IsPermission(op_->CreateDirectory(ctx_, "D:\\out", "x", true).error()));
  ASSERT_TRUE(op_->CreateSymlink(ctx_, "D:\\..\\..\\", "D:\\l", true));  // ".." stops at the root
  EXPECT_EQ(stdfs::read_symlink(host("l")).string(), root_);
  EXPECT_TRUE(IsPermission(op_->CreateSymlink(ctx_, "D:\\out\\secret", "D:\\l2", true).error()));
  EXPECT_TRUE(IsPermission(op_->Delete(ctx_, "D:\\out\\secret", false, true).error()));
  EXPECT_TRUE(stdfs::exists(outside.path() + "/secret"));
  EXPECT_TRUE(IsPermission(op_->HideFile(ctx_, "D:\\secret", true).error()));

  // A link may be looked at; one whose target can't be checked is refused.
  EXPECT_EQ(op_->GetFile(ctx_, "D:\\secret", true)->Type, "symlink");
  EXPECT_TRUE(IsPermission(op_->Delete(ctx_, "D:\\dangling", false, true).error()));
}

TEST_F(NativeOperator, UserRequestsNeedASession) {
  EXPECT_EQ(op_->ListDirectory(ctx_, "D:\\", false, false).error().text(), "finger: no session in context");
  EXPECT_EQ(op_->GetFile(ctx_, "D:\\", false).error().text(), "fileoperator: finger: no session in context");
}

TEST_F(NativeOperator, PermissionsAttributesAndExtension) {
  acls::ACL acl;
  acl.Owner.ObjectName = "bob";
  ASSERT_TRUE(op_->ApplyPermission(ctx_, "D:\\", true, acl, true, true));
  EXPECT_TRUE(driver_->setPath.empty());
  ASSERT_TRUE(op_->ApplyPermission(ctx_, "D:\\", false, acl, true, true));
  EXPECT_TRUE(acl.Groups.empty());  // the caller's record is left alone
  ASSERT_EQ(driver_->applied.Groups.size(), 2u);
  EXPECT_EQ(driver_->applied.Groups[0].ObjectName, "Administrators");
  EXPECT_EQ(driver_->applied.Groups[1].ObjectName, "System");
  EXPECT_EQ(driver_->applied.Groups[1].ObjectTag, "GroupObj");
  EXPECT_EQ(driver_->applied.Groups[1].Perms, 40u);
  EXPECT_EQ(driver_->setPath, root_);
  ASSERT_TRUE(op_->ResetPermissions(ctx_, "D:\\", true));
  EXPECT_EQ(driver_->removed, root_);

  EXPECT_EQ(op_->ApplySystemPermissions(ctx_, "D:\\", true).error().text(),
            "fileoperator: no security interface to set permissions with");
  NativeDeps deps;
  deps.mapper = platform::HostPathMapper({{'D', root_}});
  deps.security = platform::security::NewSimulatedSecurity({.ExtendedAttributes = false});
  auto withSecurity = NewNativeFileOperator(deps);
  stdfs::create_directory(host(".morvane"));
  auto applied = withSecurity->ApplySystemPermissions(ctx_, "D:/", true);
  EXPECT_TRUE(applied) << applied.error().text();

  spit(host("plain"), "p");
  EXPECT_EQ(*op_->HideFile(ctx_, "D:\\plain", false), "D:\\plain");
  EXPECT_EQ(*platform::GetFileAttributes(host("plain")) & platform::kFileAttributeHidden, platform::kFileAttributeHidden);
  EXPECT_EQ(*op_->HideFile(ctx_, "D:\\plain", false), "D:\\plain");
  EXPECT_EQ(*op_->UnhideFile(ctx_, "D:\\plain", false), "D:\\plain");
  EXPECT_EQ(*platform::GetFileAttributes(host("plain")) & platform::kFileAttributeHidden, 0u);
  EXPECT_EQ(op_->HideFile(ctx_, std::string("D:\\a\0b", 6), false).error().text(),
            "failed to convert path to UTF-16: invalid argument");
  EXPECT_EQ(op_->HideFile(ctx_, "D:\\nope", false).error().text().rfind("failed to get file attributes: ", 0), 0u);
  EXPECT_EQ(op_->AddExecutableExtension(ctx_, "tool.exe", false), "tool.exe.exe");
}

}  // namespace
}  // namespace vmcontrol::fileops
