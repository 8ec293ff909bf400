// Writes the seed corpus of every fuzz target: small valid inputs made with
// the signer's archive writer and the agent's own codec. Run it when a
// target's input form changes:  build/dev/fuzz/make_seeds fuzz/corpus
// Bundles and deployments are stored unsigned (their targets sign them
// with the build's own development root), so the seeds suit every build.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agentcore/connection/types.h"
#include "base/msgpack.h"
#include "signer/signing.h"
#include "signer/test_pki.h"
#include "signer/zip_writer.h"
#include "vmcontrol/connection/records.h"
#include "vmcontrol/connection/request.h"
#include "vmcontrol/connection/secureconn/handshake.h"

namespace {

namespace conn = vmcontrol::connection;
namespace fs = std::filesystem;

// Set once from the command line in main; put relies on it, so it must hold the corpus folder
// before the first seed is written.
fs::path g_root;

// Ends the whole run with exit code 1 on a failed write, so a corpus with a missing seed does not
// pass as complete.
void put(const std::string& target, const std::string& name, const std::string& data) {
  fs::create_directories(g_root / target);
  if (!signer::writeFile((g_root / target / name).string(), data)) {
    std::fprintf(stderr, "cannot write %s/%s\n", target.c_str(), name.c_str());
    std::exit(1);
  }
}

// Unwraps a result in the middle of an expression: on error it prints the text and exits, so
// callers need no check of their own.
std::string must(base::Result<std::string> r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    std::exit(1);
  }
  return *r;
}

// Appends the low bytes of v, least significant first, and drops the rest: le(out, 0x04034b50, 4)
// gives 50 4b 03 04, the ZIP local header mark. bytes must not exceed 8, as a 64-bit value cannot
// be shifted further.
void le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// One stored entry whose central record and end record point to ZIP64
// fields: sizes and offset in the ZIP64 extra field, the directory found
// through the ZIP64 end record and its locator.
std::string zip64_archive() {
  const std::string name = "big.txt", data = "zip64 entry\n";
  const uint32_t crc = 0x4b6e2e3a;  // not checked against: the seed also reaches the CRC error
  std::string out;
  le(out, 0x04034b50, 4);
  le(out, 45, 2); le(out, 0, 2); le(out, 0, 2); le(out, 0, 2); le(out, 0x5821, 2);
  le(out, crc, 4); le(out, 0xffffffff, 4); le(out, 0xffffffff, 4);
  le(out, name.size(), 2); le(out, 0, 2);
  out += name + data;
  // Taken before the central record is appended: 30 header bytes, 7 of name and 12 of data put the
  // directory at 49.
  uint64_t dir_at = out.size();
  // Built ahead of the central record, which states its length (28). The 24 bytes after the id and
  // length are uncompressed size, compressed size and local header offset, in the order ZIP64
  // fixes. Both sizes are 12 because the entry is stored, and the offset is 0 because its header
  // opens the archive.
  std::string extra;
  le(extra, 0x0001, 2); le(extra, 24, 2);
  le(extra, data.size(), 8); le(extra, data.size(), 8); le(extra, 0, 8);
  le(out, 0x02014b50, 4);
  le(out, 45, 2); le(out, 45, 2); le(out, 0, 2); le(out, 0, 2); le(out, 0, 2); le(out, 0x5821, 2);
  le(out, crc, 4); le(out, 0xffffffff, 4); le(out, 0xffffffff, 4);
  le(out, name.size(), 2); le(out, extra.size(), 2); le(out, 0, 2); le(out, 0, 2); le(out, 0, 2); le(out, 0, 4);
  le(out, 0xffffffff, 4);
  out += name + extra;
  // 46 fixed bytes, 7 of name and 28 of extra field make 81, so the ZIP64 end record starts at 49
  // + 81 = 130.
  uint64_t dir_size = out.size() - dir_at;
  uint64_t end64_at = out.size();
  // The 44 counts only what follows the length field: the record is 56 bytes, less 4 for the mark
  // and 8 for the length itself.
  le(out, 0x06064b50, 4); le(out, 44, 8); le(out, 45, 2); le(out, 45, 2); le(out, 0, 4); le(out, 0, 4);
  le(out, 1, 8); le(out, 1, 8); le(out, dir_size, 8); le(out, dir_at, 8);
  // The locator sits directly before the end record, where a reader looks for it, and carries the
  // offset 130.
  le(out, 0x07064b50, 4); le(out, 0, 4); le(out, end64_at, 8); le(out, 1, 4);
  // Counts of 0xffff and a size and offset of 0xffffffff send the reader to the ZIP64 record for
  // the real values.
  le(out, 0x06054b50, 4); le(out, 0, 2); le(out, 0, 2); le(out, 0xffff, 2); le(out, 0xffff, 2);
  le(out, 0xffffffff, 4); le(out, 0xffffffff, 4); le(out, 0, 2);
  return out;
}

std::string app_archive() {
  std::vector<signer::ZipItem> items;
  items.push_back({"index.html", "<!doctype html><title>app</title><script src=\"main.js\"></script>\n", true, 0x5821,
                   0x6000, 1704067200u, {}});
  items.push_back({"CHANGELOG.md", "# Changes\n\n### 4.2.0 (2024.3.15)\n- first\n", false});
  items.push_back({"assets/", ""});
  // The extra field has the NTFS layout: four reserved bytes, tag 1, length 0x18, then 24 filler
  // bytes. The explicit length 8 keeps the NUL bytes that a plain literal would end at.
  items.push_back({"assets/main.js", std::string(200, 'a') + "console.log('x');\n", true, 0x5821, 0, {},
                   {{0x000a, std::string("\0\0\0\0\1\0\x18\0", 8) + std::string(24, '\x01')}}});
  return must(signer::zipFiles(items));
}

// Prefixes the byte that the bundle and deployment targets strip off and read as their mode.
std::string with_mode(char mode, const std::string& data) { return std::string(1, mode) + data; }

template <class T>
std::string mp(const T& v) {
  return base::msgpack::encode(v);
}

// The payload must already be MessagePack, since it is stored as raw bytes inside the request.
conn::Request request(uint32_t id, std::string ns, std::string target, const std::string& payload) {
  conn::Request r;
  r.ID = id;
  r.Type = {std::move(ns), std::move(target)};
  r.Payload = base::as_bytes(payload);
  return r;
}

// Without content the field keeps its default, which lets a seed send a chunk that carries only a
// status.
std::string chunk(uint32_t id, std::optional<std::string> content, uint8_t status) {
  agentcore::connection::StreamChunk c;
  c.StreamID = id;
  if (content) c.Content = base::as_bytes(*content);
  c.Status = status;
  return mp(c);
}

// A secure channel frame: flags, then the tag byte and the record.
std::string frame(char flags, uint8_t tag, const std::string& record) {
  return std::string(1, flags) + static_cast<char>(tag) + record;
}

// Puts C1 C1 between frames but not after the last. A record that itself held that pair would be
// cut in two by the target's split.
std::string frames(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) out += (i ? "\xC1\xC1" : "") + list[i];
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  const std::string app = app_archive();

  put("zip", "app.zip", app);
  put("zip", "zip64.zip", zip64_archive());
  put("zip", "empty.zip", must(signer::zipFiles({})));

  // The 256 zero bytes keep the signature's place between header and archive. The target
  // overwrites them in signing mode; without them the archive would not start at offset 512.
  std::string unsigned_bundle = must(signer::bundleHeader("morvane", "4.2.0-beta")) + std::string(256, '\0') + app;
  put("bundle", "signed-tagged", with_mode('\1', unsigned_bundle));
  put("bundle", "signed-plain", with_mode('\1', must(signer::bundleHeader("viewer", "1.0.12")) +
                                                    std::string(256, '\0') + must(signer::zipFiles({{"a.txt", "a"}}))));
  put("bundle", "as-given", with_mode('\0', unsigned_bundle));

  // Shared by the deployment, json_records and launch_config seeds. The nested object has its keys
  // out of order and mixes integer, fraction and null, which gives the sorted JSON writer
  // something to reorder.
  const std::string config =
      R"({"applicationName":"morvane","deploymentName":"Acme","logoAddress":"https://acme.test/logo.png",)"
      R"("baseURL":"https://acme.test","registrationToken":"tok","xssHeaders":{"connect-src":["https://api.acme.test"]},)"
      R"("externalServers":{"files":["https://files.acme.test"]},"releases":["4.2.0"],"purgeKeyTimeout":30,)"
      R"("passwordLength":12,"externalView":true,"nested":{"b":[1,2.5,null],"a":"x"}})";
  const std::string enclave = R"({"name":"Enclave","logoURL":"https://e.test/l.png","enclaves":["https://e1.test"]})";
  put("deployment", "root-signed", with_mode('\1', config));
  put("deployment", "chain-signed", with_mode('\2', config));
  put("deployment", "enclave", with_mode('\1', enclave));
  // Without a test PKI only these two seeds are left out; the others are still written.
  if (const auto* pki = signer::testing::testPKI()) {
    // As given: its signature holds only under the build that made it, but
    // its PEM blocks and certificates parse everywhere.
    put("deployment", "file", with_mode('\0', must(signer::makeDeploymentFile(
                                                  pki->signer.key_pem, config,
                                                  pki->signer.cert_pem + pki->intermediate.cert_pem))));
    // 256 filler bytes become 344 base64 characters, so the signature part decodes although it
    // signs nothing. The separators are built as one-character strings because a "\0" literal
    // would append nothing.
    std::string stored = config + std::string(1, '\0') + base::base64_encode(std::string(256, 'S')) +
                         std::string(1, '\0') + pki->intermediate.cert_pem + pki->root.cert_pem;
    put("deployment", "stored", with_mode('\3', stored));
  }

  // The first byte, modulo 6, picks the record. Selector 0 needs a counted string, while 1 to 5
  // can stand in plain literals.
  put("json_records", "settings", std::string(1, '\0') + R"({"applicationPort":8081,"preferredBrowser":"firefox","sortDeps":true,)"
                                       R"("deploymentOrder":["a","b"]})");
  put("json_records", "settings-browser-object", std::string("\0", 1) + R"({"preferredBrowser":{"path":"/b"}})");
  put("json_records", "delete-app", "\1" R"({"name":"morvane","version":{"maj":4,"min":2,"pat":0,"rel":"beta"}})");
  put("json_records", "preferred-version", "\2" R"({"deployment":"Acme","appVersion":"4.2.0"})");
  put("json_records", "launch", "\3" R"({"application":"morvane","deployment":"Acme","version":{"MAJ":4,"min":2}})");
  put("json_records", "installed", "\4" R"({"maj":1,"min":2,"pat":3,"built":1700000000,"installed":1700000001})");
  put("json_records", "deployment-row", "\5" + config);

  // Overlaps config on purpose for the merge: externalView is false here and true there,
  // connect-src differs, and both members are listed under prioritize. externalServers overlaps
  // too but is not listed.
  const std::string backend =
      R"({"prioritize":["xssHeaders","externalView"],"externalServers":{"mail":["https://mail.acme.test"]},)"
      R"("xssHeaders":{"img-src":["https://img.acme.test"],"connect-src":["wss://ws.acme.test"]},)"
      R"("externalView":false,"mailboxUrl":"https://mail.acme.test"})";
  put("launch_config", "merged", config + std::string(1, '\0') + backend);
  // With no NUL byte the split yields one piece, so the target skips the merge and uses the local
  // settings alone.
  put("launch_config", "local-only", config);

  // Covers three encodings: a string, an integer of 1048576, too large for 16 bits, and an
  // extension value.
  base::msgpack::Value payload = base::msgpack::Value::map(
      {{base::msgpack::Value::str("path"), base::msgpack::Value::str("C:/Users/bob")},
       {base::msgpack::Value::str("size"), base::msgpack::Value::unsigned_integer(1u << 20)},
       {base::msgpack::Value::str("data"), base::msgpack::Value::ext(1, "raw")}});
  const std::string payload_mp = mp(payload);
  // The third member links to a second error, whose own link is empty and ends the chain.
  agentcore::connection::VMError err{
      "not-found",
      "no such drive",
      std::make_shared<agentcore::connection::VMError>(agentcore::connection::VMError{"io", "gone", {}, {}}),
      {}};
  conn::Reply ok_reply{7, base::as_bytes(payload_mp), false, nullptr};
  conn::Reply err_reply{8, base::as_bytes(mp(err)), true, nullptr};
  put("msgpack", "request", mp(request(1, "drives", "list", payload_mp)));
  put("msgpack", "chunk", chunk(3, std::string("data"), 1));
  put("msgpack", "reply", mp(ok_reply));
  put("msgpack", "error-reply", mp(err_reply));
  put("msgpack", "vmerror", mp(err));
  // Regression: declared counts far past the document once made the reader
  // allocate for them (4G elements from five bytes).
  put("msgpack", "regress-array-count", "\xdd\xff\xff\xff\xff");
  // A valid one-entry map whose value claims 2147483647 entries, so the false count is met one
  // level down.
  put("msgpack", "regress-map-count", "\x81\xa1p\xdf\x7f\xff\xff\xff");
  put("msgpack", "sealed", mp(conn::secureconn::sealedMessage{base::as_bytes("abc"), base::Bytes(16, 1)}));

  // Request 1 reaches the echo service, 2 names a namespace the target has no handler for, and 3
  // is on its deny list.
  put("secure_channel", "echo",
      frames({frame('\1', 0, mp(request(1, "fuzz", "echo", payload_mp))),
              frame('\1', 0, mp(request(2, "fs", "drives", payload_mp))),
              frame('\1', 0, mp(request(3, "fuzz", "denied", payload_mp)))}));
  // The chunks reuse request id 5 to reach the stream it opens. The lone C1 byte is not valid
  // MessagePack, so one message fails to decode before the error and the closing chunk.
  put("secure_channel", "stream",
      frames({frame('\1', 0, mp(request(5, "fuzz", "stream", mp(base::msgpack::Value::nil())))),
              frame('\1', 2, chunk(5, payload_mp, 1)), frame('\1', 2, chunk(5, std::string("\xc1"), 1)),
              frame('\1', 2, chunk(5, mp(err), 2)), frame('\1', 2, chunk(5, std::nullopt, 4))}));
  // No request comes first: id 9 is started by the peer and announced twice, and id 10 arrives
  // unannounced.
  put("secure_channel", "peer-stream",
      frames({frame('\1', 2, chunk(9, std::string("uuid-9"), 8)), frame('\1', 2, chunk(9, std::string("x"), 1)),
              frame('\1', 2, chunk(9, std::string("uuid-9"), 8)), frame('\1', 2, chunk(10, std::string("y"), 5)),
              frame('\1', 2, chunk(9, std::nullopt, 4))}));
  // A reply to no request, an unknown tag, an array cut off after its header, a frame with nothing
  // behind its flags, then two sent unsealed, the last as text.
  put("secure_channel", "replies-and-junk",
      frames({frame('\1', 1, mp(ok_reply)), frame('\1', 7, "x"), frame('\1', 0, "\x93"), std::string("\1", 1),
              frame('\0', 0, mp(conn::secureconn::sealedMessage{base::as_bytes("abc"), base::Bytes(16, 1)})),
              frame('\2', 0, "text")}));

  // The If-Range date equals the modification time 1700000000 that the target serves, so the three
  // ranges stay in force.
  put("http", "range", "/files/notes.txt?a=1&b=%20x+y&a=2\nRange: bytes=0-10,20-30,-5\nIf-Range: "
                       "Tue, 14 Nov 2023 22:13:20 GMT\nCookie: session=abc; other=\"q\"");
  put("http", "conditional", "/a/../b/./c//d%2Fe?x\nIf-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\n"
                             "If-Unmodified-Since: Mon, 13 Nov 2023 22:13:20 GMT\nHEAD");
  // X-Cookie-Name makes the target look up cookie s, which is present twice; p%41th decodes to
  // pAth.
  put("http", "absolute", "http://user:pw@[::1]:8080/p%41th?q=1#frag\nRange: bytes=5-\nX-Cookie-Name: s\n"
                          "Cookie: s=1; s=2");
  // The range start is above the signed 64-bit maximum of 9223372036854775807 and also lies past
  // its end.
  put("http", "bad-range", "/x\nRange: bytes=9999999999999999999-1\nIf-None-Match: *");
  std::printf("seeds written to %s\n", argv[1]);
  return 0;
}
