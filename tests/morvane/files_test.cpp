/*
 * Exercises file records, wrapped file keys and directories by calling the client and then looking
 * at both ends: the decoded result and the request that the fake backend logged. Unlike a canned
 * reply, the fake keeps state here, so a later call in a test works on what an earlier one
 * created, and the order of the calls matters. Because the log grows through a test, checks take
 * either its last entries or its full length. Raw targets are compared where escaping matters, and
 * parsed bodies where the set of keys does.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvane/vault_fixture.h"

namespace morvane::testing {
namespace {

using FilesTest = VaultTest;

TEST_F(FilesTest, CreateFileSendsOnlyTheKeysItHas) {
  types::NewFileSpec spec;
  spec.Name = "report.pdf";
  spec.MimeType = "application/pdf";
  spec.Size = 1234;
  // Description and project are not set on the spec at this point.
  auto info = client()->CreateFile(spec);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->Size, 1234);
  EXPECT_GT(info->ChunkSize, 0);
  EXPECT_FALSE(info->Description);  // absent from the reply, not empty
  auto posts = requests("/files");
  ASSERT_EQ(posts.size(), 1u);
  auto body = base::json::parse(posts[0].body);
  ASSERT_TRUE(body);
  // An unset field must be missing from the body, not sent as null or "". The modified key is
  // there although the spec never set it.
  EXPECT_FALSE(body->contains("description"));
  EXPECT_FALSE(body->contains("project"));
  EXPECT_TRUE(body->contains("modified"));

  spec.Description = "q3";
  auto described = client()->CreateFile(spec);
  ASSERT_TRUE(described);
  ASSERT_TRUE(described->Description);
  EXPECT_EQ(*described->Description, "q3");
  auto fetched = client()->GetFileInfo(described->ID);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->Name, "report.pdf");
}

TEST_F(FilesTest, UserFileKeyIsWrappedForTheOwner) {
  auto info = makeFile(10, 10);
  AddUserFileKeyOpts o;
  o.FileID = info.ID;
  o.UserID = "owner-1";
  o.Key = fileKey();
  o.PublicKey = key()->Public();
  // The caller's cancellation reaches the wrapping only, not the POST.
  auto cancelled = base::Context::with_cancel(base::Context::background());
  cancelled.cancel();
  auto stored = client()->AddUserFileKeyContext(cancelled, o);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->OwnerType, "User");
  EXPECT_EQ(stored->OwnerID, "owner-1");
  EXPECT_EQ(stored->FileID, info.ID);
  // Only the POST is logged: makeFile leaves no entry, and a given public key makes a lookup
  // needless.
  EXPECT_EQ(requests().size(), 1u);
  // Wrapping cannot be checked by comparing bytes with a fixed value, so the fake opens the stored
  // key with the matching private key, and the result must be the original file key.
  base::json::Value unwrap = {{"file", info.ID}, {"owner", "owner-1"}, {"private_key_pem", key()->PrivateKeyPEM()}};
  auto plain = fake().control_call("POST", "/vault/unwrap", &unwrap);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ((*plain)["key_hex"], base::hex_encode(fileKey()));
  auto body = base::json::parse(requests()[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->dump(), base::json::Value({{"ownerType", "User"}, {"owner", "owner-1"}, {"key", stored->Key}}).dump());

  // Without a key given, the user's key is fetched first.
  ASSERT_TRUE(fake().reset());
  ASSERT_TRUE(fake().add_user("o@example.com", key()->PublicKeyPEM()));
  info = makeFile(10, 10);
  o.FileID = info.ID;
  o.UserID = "o@example.com";
  // Without this the key left from the first half would be used again and no lookup would be sent.
  o.PublicKey.reset();
  ASSERT_TRUE(client()->AddUserFileKey(o));
  auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/users/o@example.com/publickey");
  EXPECT_EQ(seen[1].path, "/files/" + info.ID + "/keys");

  // An empty key is refused before anything is sent. The public key is still unset, yet the log
  // stays at 2 entries, so not even the lookup happens.
  o.Key.clear();
  auto empty = client()->AddUserFileKey(o);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "No data given to wrap");
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(FilesTest, DirectoryEntriesAreEscapedAsOnePathSegment) {
  auto home = client()->GetUserDirectory();
  ASSERT_TRUE(home) << home.error().text();
  auto info = makeFile(10, 10);
  AddDirectoryEntryOpts add;
  add.DirectoryID = home->ID;
  // Has a space and a slash. Sent unescaped, the slash would split the name into two path
  // segments.
  add.EntryName = "a b/c";
  add.TargetType = "File";
  add.TargetID = info.ID;
  auto dir = client()->AddDirectoryEntry(add);
  ASSERT_TRUE(dir) << dir.error().text();
  ASSERT_EQ(dir->Entries.count("a b/c"), 1u);
  EXPECT_EQ(dir->Entries["a b/c"].ID, info.ID);
  EXPECT_EQ(dir->Entries["a b/c"].Type, "File");
  EXPECT_EQ(requests().back().target, "/directories/" + home->ID + "/a%20b%2Fc");
  auto body = base::json::parse(requests().back().body);
  EXPECT_EQ(body->dump(), base::json::Value({{"type", "File"}, {"id", info.ID}}).dump());

  add.EntryName = "pre%20escaped";
  // The caller has already escaped this name, so it must go out untouched. Escaping it again would
  // turn %20 into %2520 and name a different entry.
  add.NoEscapeName = true;
  ASSERT_TRUE(client()->AddDirectoryEntry(add));
  EXPECT_EQ(requests().back().target, "/directories/" + home->ID + "/pre%20escaped");

  // The old name goes escaped into the path, while the new one goes as plain text into the JSON
  // body, where a slash needs no escape.
  auto renamed = client()->RenameDirectoryEntry(home->ID, "a b/c", "d e/f");
  ASSERT_TRUE(renamed) << renamed.error().text();
  EXPECT_EQ(renamed->Entries.count("d e/f"), 1u);
  EXPECT_EQ(requests().back().target, "/directories/" + home->ID + "/a%20b%2Fc");
  EXPECT_EQ(requests().back().body, R"({"name":"d e/f"})");

  auto removed = client()->RemoveDirectoryEntry(home->ID, "d e/f");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Entries.count("d e/f"), 0u);
  EXPECT_EQ(requests().back().target, "/directories/" + home->ID + "/d%20e%2Ff");
}

TEST_F(FilesTest, DirectoriesAndProjects) {
  auto home = client()->GetUserDirectory();
  ASSERT_TRUE(home);
  auto sub = client()->CreateDirectory(home->ID, "photos");
  ASSERT_TRUE(sub) << sub.error().text();
  auto entries = client()->GetDirectoryEntries(home->ID);
  ASSERT_TRUE(entries) << entries.error().text();
  ASSERT_EQ(entries->count("photos"), 1u);
  EXPECT_EQ(entries->at("photos").ID, sub->ID);
  auto group = client()->GetGroupDirectory("team-1");
  ASSERT_TRUE(group);
  EXPECT_TRUE(group->IsGroupDir);
  auto again = client()->GetDirectory(sub->ID);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, sub->ID);

  ASSERT_TRUE(client()->SetDirectoryProject(sub->ID, "p-1"));
  ASSERT_TRUE(client()->HeightenDirectoryProject(sub->ID, "p-2"));
  ASSERT_TRUE(client()->LessenDirectoryProject(sub->ID, "p-3"));
  auto seen = requests();
  // Fatal, because the indexes below count back from the end and would wrap around on a shorter
  // log.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[seen.size() - 3].target, "/directories/" + sub->ID + "/set-project");
  EXPECT_EQ(seen[seen.size() - 2].target, "/directories/" + sub->ID + "/heighten-project");
  EXPECT_EQ(seen.back().target, "/directories/" + sub->ID + "/lessen-project");
  EXPECT_EQ(seen.back().body, R"({"project":"p-3"})");

  ASSERT_TRUE(client()->DeleteDirectory(sub->ID));
  // Asking for the directory again proves that the deletion took effect, not merely that the call
  // reported success.
  auto gone = client()->GetDirectory(sub->ID);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "Request failed with url: " + fake().https_url() + "/directories/" + sub->ID +
                                     " and with status: 404: no such directory");

  // Both a null reply and an empty object mean a directory without entries, and neither may be
  // reported as an error.
  for (const char* reply : {"null", "{}"}) {
    rule({{"path", "/directories/empty/entries"}, {"responses", {{{"status", 200}, {"body", reply}}}}});
    auto none = client()->GetDirectoryEntries("empty");
    ASSERT_TRUE(none) << reply;
    EXPECT_TRUE(none->empty()) << reply;
  }
}

}  // namespace
}  // namespace morvane::testing
