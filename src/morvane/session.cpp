// Sessions, challenge-response login and key wrapping.
#include <fmt/format.h>

#include "morvane/client.h"

namespace morvane {
namespace {

const RequestOpts kNoSKA{.Session = {}, .NoSKA = true, .NoWSS = false};

}  // namespace

base::Result<types::SessionChallenge> clientImpl::RequestSessionContext(const base::Context& ctx,
                                                                        const RequestSessionOpts& opts) {
  return roundTrip<types::SessionChallenge>(ctx, "POST", "/session/new", opts, &kNoSKA);
}

base::Result<types::AuthenticationSuccess> clientImpl::SendChallengeResponseContext(
    const base::Context& ctx, const types::SessionChallengeResponse& resp) {
  return roundTrip<types::AuthenticationSuccess>(ctx, "POST", "/session/response", resp, &kNoSKA);
}

base::Result<types::SessionChallenge> clientImpl::RequestVMSessionContext(const base::Context& ctx,
                                                                          const RequestVMSessionOpts& opts) {
  return roundTrip<types::SessionChallenge>(ctx, "POST", "/session/new/vm", opts, &kNoSKA);
}

base::Result<types::VMAuthenticationSuccess> clientImpl::SendVMChallengeResponseContext(
    const base::Context& ctx, const types::SessionChallengeResponse& resp) {
  return roundTrip<types::VMAuthenticationSuccess>(ctx, "POST", "/session/response/vm", resp, &kNoSKA);
}

base::Result<types::SessionInfo> clientImpl::GetSessionContext(const base::Context& ctx, const GetSessionOpts& opts) {
  return roundTrip<types::SessionInfo>(ctx, "GET", formatPath("/session?renew=%t", {opts.Renew}), kNoBody,
                                       opts.RequestOpts ? &*opts.RequestOpts : nullptr);
}

base::Result<types::SessionChallengeResponse> clientImpl::GenerateChallengeResponse(const ChallengeOpts& opts) {
  if (!opts.Challenge) return base::fail("GenerateChallengeResponse: missing challenge in parameters");
  if (!opts.Key) return base::fail("GenerateChallengeResponse: missing private key in parameters");
  if (opts.TokenLength < 0) return base::fail("GenerateChallengeResponse: cannot generate token of negative size");
  auto server_token = base::base64_decode(opts.Challenge->ServerToken);
  if (!server_token)
    return base::fail(base::Error::wrap("GenerateChallengeResponse: server token invalid", server_token.error()));
  size_t token_len = opts.TokenLength == 0 ? 16 : static_cast<size_t>(opts.TokenLength);
  TRY_ASSIGN(auto client_token, base::random_bytes(token_len));
  auto digest = hashSHA256({base::as_text(*server_token), base::as_text(client_token)});
  if (!digest) return base::fail(base::Error::wrap("GenerateChallengeResponse: failed to hash tokens", digest.error()));
  int64_t salt = opts.SaltLength == 0 ? static_cast<int64_t>(digest->size()) : opts.SaltLength;
  auto signature = opts.Key->SignPSSDigest(*digest, static_cast<int>(salt));
  if (!signature)
    return base::fail(base::Error::wrap("GenerateChallengeResponse: failed to generate signature", signature.error()));
  types::SessionChallengeResponse resp;
  resp.ID = opts.Challenge->ID;
  resp.ServerToken = opts.Challenge->ServerToken;
  resp.ClientToken = base::base64_encode(client_token);
  resp.Signature = base::base64_encode(*signature);
  resp.SaltLen = salt;
  resp.MFATokens = opts.MFATokens;
  return resp;
}

namespace {

// The shared body of the user and VM logins; only the requests differ.
template <class Success, class Ask, class Answer>
base::Result<Success> simpleLogin(clientImpl& c, const std::shared_ptr<RSAPrivateKey>& key, Ask ask, Answer answer) {
  auto challenge = ask();
  if (!challenge) return base::fail(base::Error::wrap("SimpleAuthentication: failed to get challenge", challenge.error()));
  if (challenge->ExtraFactors > 0) return base::fail("SimpleAuthentication: additional authentication factors required");
  ChallengeOpts copts;
  copts.Challenge = *challenge;
  copts.Key = key;
  auto resp = c.GenerateChallengeResponse(copts);
  if (!resp)
    return base::fail(base::Error::wrap("SimpleAuthenciation: failed to generate challenge response", resp.error()));
  auto success = answer(*resp);
  if (!success)
    return base::fail(
        base::Error::wrap("SimpleAuthencation: failed to get session using challenge response", success.error()));
  return success;
}

}  // namespace

base::Result<types::AuthenticationSuccess> clientImpl::SimpleAuthenticationContext(
    const base::Context& ctx, std::string_view email, const std::shared_ptr<RSAPrivateKey>& key) {
  return simpleLogin<types::AuthenticationSuccess>(
      *this, key, [&] { return RequestSessionContext(ctx, {.Email = std::string(email), .MachineID = {}}); },
      [&](const types::SessionChallengeResponse& r) { return SendChallengeResponseContext(ctx, r); });
}

base::Result<types::VMAuthenticationSuccess> clientImpl::SimpleVMAuthenticationContext(
    const base::Context& ctx, std::string_view vmID, const std::shared_ptr<RSAPrivateKey>& key) {
  return simpleLogin<types::VMAuthenticationSuccess>(
      *this, key, [&] { return RequestVMSessionContext(ctx, {.VMID = std::string(vmID)}); },
      [&](const types::SessionChallengeResponse& r) { return SendVMChallengeResponseContext(ctx, r); });
}

// ---- Keys of users ----

base::Result<types::RSAPublicKey> clientImpl::GetUserPublicKeyContext(const base::Context& ctx,
                                                                      std::string_view userID) {
  return roundTrip<types::RSAPublicKey>(ctx, "GET", formatPath("/users/%s/publickey", {userID}), kNoBody, nullptr);
}

base::Result<base::Bytes> clientImpl::WrapWithUserKeyContext(const base::Context& ctx, const WrapWithUserKeyOpts& opts) {
  if (opts.Data.empty()) return base::fail("No data given to wrap");
  types::RSAPublicKey key;
  if (opts.PublicKey) {
    key = *opts.PublicKey;
  } else {
    auto fetched = GetUserPublicKeyContext(ctx, opts.UserID);
    if (!fetched)
      return base::fail(base::Error::wrap(fmt::format("Failed to retrieve public key for user {}", opts.UserID),
                                          fetched.error()));
    key = std::move(*fetched);
  }
  auto wrapped = encryptOAEPSHA256(key, opts.Data);
  if (!wrapped) return base::fail(base::Error::wrap("Failed to encrypt file key", wrapped.error()));
  return wrapped;
}

}  // namespace morvane
