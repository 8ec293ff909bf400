// Encrypted form submissions and mailbox sessions.
#include "morvane/forms.h"

#include "base/text.h"
#include "morvane/client.h"

namespace morvane {

// Form data is encrypted to a form's public key and sent with a token, and mailbox sessions are
// requested here too. A submission decodes the form's key text, generates a key pair of its own,
// derives a shared secret from its private half and the form's key, and encrypts the data and each
// attachment with it. Its own public half goes along in the same text form, so the holder of the
// form's private key can derive the same secret. Any failing step returns an error wrapped with
// the step's name, before anything is sent.
base::Result<std::string> EncodeFormPubKey(const ECPublicKey& key) {
  auto xy = ExtractECPubCoordinates(key);
  if (!xy) return base::fail(base::Error::wrap("failed to extract X and Y from public key", xy.error()));
  return base::base64url_encode(xy->first) + "|" + base::base64url_encode(xy->second);
}

// Reverses EncodeFormPubKey; X must come before Y, as nothing in the text tells them apart.
base::Result<ECPublicKey> DecodeFormPubKey(std::string_view text) {
  auto parts = base::split(text, '|');
  // Exactly one "|" is accepted: "a" splits into one part and "a|b|c" into three, and both are
  // refused. Empty parts pass this check and go on to the decoder.
  if (parts.size() != 2) return base::fail("invalid form public key: want two parts joined by \"|\"");
  auto x = base::base64url_decode(parts[0]);
  if (!x) return base::fail(base::Error::wrap("error decoding x part", x.error()));
  auto y = base::base64url_decode(parts[1]);
  if (!y) return base::fail(base::Error::wrap("error decoding y part", y.error()));
  return MarshalXYtoECPub(*x, *y);
}

base::Status clientImpl::EncryptAndSubmitFormDataWithTokenContext(const base::Context& ctx,
                                                                  const SubmitFormDataWithTokenOpts& opts) {
  auto form = DecodeFormPubKey(opts.FormPub);
  if (!form) return base::fail(base::Error::wrap("error decoding ECDH form public", form.error()));
  // A new pair for each call gives each submission its own secret. The private half stays in this
  // function; only the public half enters the request.
  auto pair = GenKeyEC();
  if (!pair) return base::fail(base::Error::wrap("error generating ECDH submission keypair", pair.error()));
  auto pub_text = EncodeFormPubKey(pair->second);
  if (!pub_text) return base::fail(base::Error::wrap("error encoding ECDH submission public", pub_text.error()));
  auto secret = DeriveSharedSecret(pair->first, *form);
  if (!secret) return base::fail(base::Error::wrap("error deriving encryption key", secret.error()));
  // The IV is a fixed block of zeros, so the reader needs no IV from the request. The secret
  // belongs to this call alone and encrypts just this one message under that IV.
  auto data = encryptAESCBCWithIV(base::as_text(opts.Data), *secret, base::Bytes(kAESBlockSize, 0));
  if (!data) return base::fail(base::Error::wrap("error encrypting data", data.error()));
  types::FormAppendWithTokenRequest req;
  req.Token = opts.Token;
  req.SubmissionPubKey = *pub_text;
  req.Data = std::move(*data);
  for (const auto& [name, content] : opts.Attachments) {
    // Attachments share the secret with the data and with each other, so each takes a random IV.
    // Their names, the map's keys, are sent unencrypted.
    auto enc = encryptAESCBCWithRandIV(base::as_text(content), *secret);
    if (!enc) return base::fail(base::Error::wrap("error encrypting data", enc.error()));
    req.Attachments[name] = std::move(*enc);
  }
  // Reached only when the data and all attachments are encrypted, so a failed attachment never
  // leaves a partial submission behind.
  return SubmitFormDataWithTokenContext(ctx, req);
}

// Sends a request whose fields are already encrypted and encoded; it does no encryption itself.
// The token travels in the body, and no per-request options are passed.
base::Status clientImpl::SubmitFormDataWithTokenContext(const base::Context& ctx,
                                                        const types::FormAppendWithTokenRequest& req) {
  return roundTrip<void>(ctx, "POST", "/forms/submit", req, nullptr);
}

// The mailbox ID goes in the body of a POST, not in the path.
base::Result<types::MailboxSession> clientImpl::GetMailboxSessionContext(const base::Context& ctx,
                                                                         std::string_view mailboxID) {
  return roundTrip<types::MailboxSession>(ctx, "POST", "/session/mailboxes",
                                          mailboxSessionBody{std::string(mailboxID)}, nullptr);
}

}  // namespace morvane
