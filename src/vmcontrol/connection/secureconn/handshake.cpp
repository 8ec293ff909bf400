/*
 * Runs the server's half of the secure channel's handshake and builds the SecureConn from its
 * outcome. The peer's binary message brings a signed ephemeral key, a nonce and a user name; the
 * answer carries the server's own signed key, a salt and the iteration count. The signature is
 * then checked with that user's registered key, and the keys for both directions are derived from
 * the shared secret. Keys, nonces, session and request tables move into the connection, which
 * reads nothing more until it is served.
 */
#include "vmcontrol/connection/secureconn/handshake.h"

#include <chrono>

#include <fmt/format.h>

#include "vmcontrol/connection/secureconn/secureconn.h"

namespace vmcontrol::connection::secureconn {

using agentcore::connection::BackendClientPtr;
using agentcore::connection::ConnLimits;
using agentcore::connection::GetMapFromSlice;
using agentcore::connection::NewBackendClient;
using agentcore::connection::Session;
using agentcore::connection::ThreadStarter;
using agentcore::connection::UserInfo;

namespace crypto = agentcore::util::crypto;

// The signature covers the hash of the DER bytes, not the key object, so the peer must verify
// exactly the bytes it receives; hence both are returned together.
base::Result<SignedKey> encodeAndSignPubkey(const crypto::PrivateKey& key, const crypto::PublicKey& pub) {
  SignedKey out;
  TRY_ASSIGN(out.DER, crypto::KeyToDER(pub));
  TRY_ASSIGN(out.Signature, crypto::SignPSS(key, crypto::SHA256(out.DER)));
  return out;
}

// user_der is the user's registered key, auth.Key the ephemeral one it signed. The signature is
// checked before auth.Key is parsed, so bytes the user did not sign never reach the key decoder.
// The caller still has to check the curve.
base::Result<crypto::PublicKey> verifyAndExtractPeerKey(const base::Bytes& user_der, const handshake& auth) {
  auto user_key = crypto::KeyFromDER(user_der);
  if (!user_key) return base::fail(base::Error::wrap("failed to decode user public key from DER", user_key.error()));
  if (auto st = crypto::VerifyPSS(*user_key, auth.Signature, crypto::SHA256(auth.Key)); !st)
    return base::fail(base::Error::wrap("signature verification failed", st.error()));
  auto peer = crypto::PublicECDHKeyFromDER(auth.Key);
  if (!peer) return base::fail(base::Error::wrap("failed to decode received key from DER", peer.error()));
  return peer;
}

base::Result<KeyBlock> deriveEncryptionKeys(const crypto::PrivateKey& own, const crypto::PublicKey& peer,
                                            const base::Bytes& salt, int iterations) {
  TRY_ASSIGN(base::Bytes secret, crypto::DeriveSharedSecret(own, peer));
  // One 64-byte output is cut in half, 0..31 for sealing and 32..63 for opening. The halves are
  // named from this side: the peer opens with the first and seals with the second.
  base::Bytes block = crypto::PBKDF2SHA256(secret, salt, iterations, 64);
  KeyBlock out;
  out.Sealing.assign(block.begin(), block.begin() + 32);
  out.Opening.assign(block.begin() + 32, block.end());
  return out;
}

namespace {

base::Result<std::shared_ptr<SecureConn>> handshakeServer(
    const std::shared_ptr<WebSocketConn>& socket, uint64_t id, const crypto::PrivateKey& server_key, int iterations,
    const std::string& backend_host, const UserInfo& owner, const std::shared_ptr<SecureConnStore>& store,
    HandlerTable handlers, RequestTable allow, RequestTable deny, const NewBackendClient& new_client,
    ConnLimits limits, ThreadStarter start_thread) {
  auto now = std::chrono::system_clock::now();
  TRY_ASSIGN(crypto::KeyPair ephemeral, crypto::GenerateKey());
  TRY_ASSIGN(SignedKey own, encodeAndSignPubkey(server_key, ephemeral.Public));
  // Starting at zero repeats no key and nonce pair across connections: the sealing key comes from
  // a new key pair and a new salt each time.
  base::Bytes server_nonce(kNonceSize, 0);

  TRY_ASSIGN(WsRead first, socket->ReadMessage());
  if (first.type != BinaryMessage) return base::fail("expected binary peer handshake, got text message");
  clientHandshake peer;
  TRY(base::msgpack::decode(first.data, peer));
  if (peer.Authentication.Version != kProtocolVersion) {
    (void)socket->Close();
    return base::fail(fmt::format("mismatched client/server versions (client: {}, server: {})",
                                  peer.Authentication.Version, kProtocolVersion));
  }
  // The opening nonce is a GCM nonce: refuse any other length up front.
  if (peer.Authentication.Nonce.size() != kNonceSize)
    return base::fail(fmt::format("invalid peer nonce of {} bytes (want {})", peer.Authentication.Nonce.size(),
                                  kNonceSize));

  TRY_ASSIGN(base::Bytes salt, crypto::RandomBytes(16));
  serverHandshake answer;
  answer.Authentication = handshake{kProtocolVersion, own.DER, own.Signature, 0, server_nonce};
  answer.Iterations = iterations;
  answer.Salt = salt;
  TRY(socket->WriteMessage(BinaryMessage, base::msgpack::encode(answer)));

  // A copy, because the proxy branch below overwrites it. The owner is matched first and so needs
  // no store; for others a missing store counts as a failed lookup.
  auto user = std::make_shared<UserInfo>();
  if (peer.User == owner.ID) {
    *user = owner;
  } else {
    auto users = store ? store->GetUsers() : base::Result<std::vector<UserInfo>>(base::fail("no user store"));
    if (!users) return base::fail("getSecureConn: error getting users");
    auto byID = GetMapFromSlice(*users);
    auto it = byID.find(peer.User);
    if (it == byID.end()) return base::fail(fmt::format("unregistered user [{}]", peer.User));
    *user = it->second;
  }

  // This ties the claimed peer.User to the connection; the proxy branch relies on it when it
  // compares that name with the owner's.
  TRY_ASSIGN(crypto::PublicKey peer_key, verifyAndExtractPeerKey(user->PublicKeyDER, peer.Authentication));
  // Only a valid P-256 point may enter the key agreement.
  if (!peer_key.IsP256()) return base::fail("received key is not a point on P-256");
  TRY_ASSIGN(KeyBlock keys, deriveEncryptionKeys(ephemeral.Private, peer_key, salt, iterations));

  BackendClientPtr client;
  if (new_client) {
    auto c = new_client(backend_host);
    if (!c) return base::fail(base::Error::wrap("failed to create new morvane client", c.error()));
    client = std::move(*c);
  }
  auto session_id = crypto::RandomUUID();
  if (!session_id) return base::fail(base::Error::wrap("failed to generate session ID", session_id.error()));

  if (peer.ProxyUser) {
    if (peer.User != owner.ID) return base::fail("peer is not owner and cannot act on behalf of other users");
    *user = *peer.ProxyUser;
    // On behalf of another user, never with more than the owner holds.
    user->Permissions = peer.ProxyUser->Permissions & owner.Permissions;
    // Roles compare by Value(): a proxy role of 3 under an owner of 2 becomes the owner's role,
    // while 1 stays 1.
    if (user->Role.Value() > owner.Role.Value()) user->Role = owner.Role;
  }

  SecureConn::Params p;
  // Each side opens with the nonce the other side announced, and both nonces step once per frame.
  p.seal = sealer{keys.Sealing, server_nonce};
  p.open = opener{keys.Opening, peer.Authentication.Nonce};
  p.id = id;
  p.handlers = std::move(handlers);
  p.sess = std::make_shared<Session>(Session{*session_id, now, now, user});
  p.conn = socket;
  p.mvcli = std::move(client);
  p.allow = std::move(allow);
  p.deny = std::move(deny);
  p.limits = limits;
  p.start_thread = std::move(start_thread);
  return std::make_shared<SecureConn>(std::move(p));
}

}  // namespace

// Code 1006 means the socket went away without a close frame; that error is returned as it is,
// while others gain the "handshake failed" prefix.
base::Result<std::shared_ptr<SecureConn>> NewSecureConnServer(
    std::shared_ptr<WebSocketConn> socket, uint64_t id, const crypto::PrivateKey& server_key, int iterations,
    const std::string& backend_host, const UserInfo& owner, std::shared_ptr<SecureConnStore> store,
    HandlerTable handlers, RequestTable allow, RequestTable deny, NewBackendClient new_client, ConnLimits limits,
    ThreadStarter start_thread) {
  auto conn = handshakeServer(socket, id, server_key, iterations, backend_host, owner, store, std::move(handlers),
                              std::move(allow), std::move(deny), new_client, limits, std::move(start_thread));
  if (conn) return conn;
  if (CloseCode(conn.error()) == 1006) return conn;
  return base::fail(base::Error::wrap("handshake failed", std::move(conn.error())));
}

}  // namespace vmcontrol::connection::secureconn
