// The backend API client: construction, the session it keeps, and the
// operation set Client.
//
// Every operation has a form named with the suffix Context, which takes a
// cancellation context first and does the work, and a plain form with the
// same further arguments that runs it under a background context. The
// operation lists below are tables: each row declares both forms.
//
// Threading: a client is shared by reference and used from many threads at
// once. Everything but the stored session is fixed at construction; the
// session sits behind a reader-writer lock, renewal is single-flight.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/websocket.h"
#include "morvane/crypto.h"
#include "morvane/drive_routes.h"
#include "morvane/errors.h"
#include "morvane/infra_routes.h"
#include "morvane/options.h"
#include "morvane/sftp_routes.h"
#include "morvane/types/records.h"
#include "morvane/vault.h"
#include "morvane/vm_routes.h"

namespace morvane {

// Reply bodies are read up to this size by default, as the storage
// providers' are.
inline constexpr size_t kReplyLimit = size_t{64} << 20;

#define MORVANE_UNPAREN(...) __VA_ARGS__
// The parameters followed by a comma when there are any.
#define MORVANE_PARAMS_THEN(...) __VA_ARGS__ __VA_OPT__(, )

// Operations of Client with both forms: X(Name, Result, (parameters), (arguments)).
#define MORVANE_CLIENT_OPERATIONS(X)                                                                       \
  X(EncryptAndSubmitFormDataWithToken, void, (const SubmitFormDataWithTokenOpts& opts), (opts))            \
  X(GetMailboxSession, types::MailboxSession, (std::string_view mailboxID), (mailboxID))                   \
  X(GetSession, types::SessionInfo, (const GetSessionOpts& opts), (opts))                                  \
  X(GetUserPublicKey, types::RSAPublicKey, (std::string_view userID), (userID))                            \
  X(RequestSession, types::SessionChallenge, (const RequestSessionOpts& opts), (opts))                     \
  X(RequestVMSession, types::SessionChallenge, (const RequestVMSessionOpts& opts), (opts))                 \
  X(SendChallengeResponse, types::AuthenticationSuccess, (const types::SessionChallengeResponse& resp),    \
    (resp))                                                                                                \
  X(SendVMChallengeResponse, types::VMAuthenticationSuccess, (const types::SessionChallengeResponse& resp), \
    (resp))                                                                                                \
  X(SimpleAuthentication, types::AuthenticationSuccess,                                                    \
    (std::string_view email, const std::shared_ptr<RSAPrivateKey>& key), (email, key))                     \
  X(SimpleVMAuthentication, types::VMAuthenticationSuccess,                                                \
    (std::string_view vmID, const std::shared_ptr<RSAPrivateKey>& key), (vmID, key))                       \
  X(SubmitFormDataWithToken, void, (const types::FormAppendWithTokenRequest& req), (req))                  \
  X(WrapWithUserKey, base::Bytes, (const WrapWithUserKeyOpts& opts), (opts))

// Result type of a generic JSON value, and of a list of them.
using JsonValue = base::json::Value;
using JsonList = std::vector<base::json::Value>;

// The user administration family of clientImpl (outside Client). Every row
// takes the request options last: X(Name, Method, Path template, Result,
// (parameters), (path arguments), body). In templates %s is a path segment,
// %d a decimal integer, %t true or false; body is kNoBody or an expression.
#define MORVANE_USER_ADMIN_ROUTES(X)                                                                             \
  X(CreateBackupSnapshot, "GET", "/backups/domains/%s/create-backup", JsonValue, (std::string_view domain),     \
    (domain), kNoBody)                                                                                           \
  X(CreateBackupCheckpoint, "GET", "/backups/domains/%s/create-backup/checkpoint", JsonValue,                  \
    (std::string_view domain), (domain), kNoBody)                                                                \
  X(ListBackupSequences, "GET", "/backups/domains/%s/backups", JsonList, (std::string_view domain), (domain),    \
    kNoBody)                                                                                                     \
  X(GetBackupSequenceStats, "GET", "/backups/domains/%s/backups/%d/count", JsonValue,                          \
    (std::string_view domain, int64_t index), (domain, index), kNoBody)                                          \
  X(GetBackupDrives, "GET", "/backups/domains/%s/backups/%d/drives", JsonList,                                  \
    (std::string_view domain, int64_t index), (domain, index), kNoBody)                                          \
  X(GetBackupErrors, "GET", "/backups/domains/%s/backups/%d/errors", JsonList,                                  \
    (std::string_view domain, int64_t index), (domain, index), kNoBody)                                          \
  X(GetBackupFiles, "POST", "/backups/domains/%s/backups/%d/files", JsonValue,                                  \
    (std::string_view domain, int64_t index, const JsonValue& body), (domain, index), body)                      \
  X(GetBackupUsers, "GET", "/backups/domains/%s/backups/%d/users", JsonList,                                    \
    (std::string_view domain, int64_t index), (domain, index), kNoBody)                                          \
  X(GetBackupProjects, "GET", "/backups/domains/%s/backups/%d/projects", JsonList,                              \
    (std::string_view domain, int64_t index), (domain, index), kNoBody)                                          \
  X(GetBackupGroups, "GET", "/backups/domains/%s/backups/%d/groups", JsonList,                                  \
    (std::string_view domain, int64_t index), (domain, index), kNoBody)                                          \
  X(RecoverBackupDrive, "GET", "/backups/domains/%s/backups/%d/drives/%s/recover", JsonValue,                   \
    (std::string_view domain, int64_t index, std::string_view driveID), (domain, index, driveID), kNoBody)       \
  X(RecoverBackupUser, "GET", "/backups/domains/%s/backups/%d/users/%s/recover", JsonValue,                     \
    (std::string_view domain, int64_t index, std::string_view userID), (domain, index, userID), kNoBody)         \
  X(RecoverBackupFile, "GET", "/backups/domains/%s/backups/%d/files/%s/recover", JsonValue,                     \
    (std::string_view domain, int64_t index, std::string_view fileID), (domain, index, fileID), kNoBody)         \
  X(RestoreAllBackupUsers, "GET", "/backups/domains/%s/backups/%d/users/restore", void,                         \
    (std::string_view domain, int64_t index), (domain, index), kNoBody)                                          \
  X(RestoreAllBackupProjects, "GET", "/backups/domains/%s/backups/%d/projects/restore", void,                   \
    (std::string_view domain, int64_t index), (domain, index), kNoBody)                                          \
  X(RestoreAllBackupGroups, "GET", "/backups/domains/%s/backups/%d/groups/restore", void,                       \
    (std::string_view domain, int64_t index), (domain, index), kNoBody)                                          \
  X(RestoreAllBackupDrives, "GET", "/backups/domains/%s/backups/%d/drives/restore", void,                       \
    (std::string_view domain, int64_t index), (domain, index), kNoBody)                                          \
  X(RegisterUser, "POST", "/users", void, (const JsonValue& body), (), body)                                    \
  X(ListUsers, "GET", "/users?all=%t&short=%t", std::vector<types::UserInfo>, (bool all, bool shortForm),       \
    (all, shortForm), kNoBody)                                                                                   \
  X(ListDeletedUsers, "GET", "/users/deleted", std::vector<types::UserInfo>, (), (), kNoBody)                   \
  X(ReinstateUsers, "POST", "/users/deleted/reenable", std::vector<types::UserInfo>,                            \
    (const std::vector<std::string>& userIDs), (), usersListBody{userIDs})                                       \
  X(UpdateUser, "PATCH", "/users/%s", types::UserInfo, (std::string_view userID, const UserChanges& changes),   \
    (userID), changes)                                                                                           \
  X(DeleteUser, "DELETE", "/users/%s", void, (std::string_view userID), (userID), kNoBody)                      \
  X(TempDeactivateUser, "POST", "/users/%s/temp-deactivation", types::UserInfo,                                 \
    (std::string_view userID, int64_t until, std::string_view reason), (userID),                                 \
    (TempDeactivationRequest{until, std::string(reason)}))                                                       \
  X(RemoveTempDeactivation, "DELETE", "/users/%s/temp-deactivation", types::UserInfo,                           \
    (std::string_view userID), (userID), kNoBody)                                                                \
  X(GetLastLoginInfo, "GET", "/users/self/last-login", JsonValue, (), (), kNoBody)                              \
  X(GetManagedObjects, "GET", "/users/managed", JsonValue, (), (), kNoBody)                                     \
  X(AddManagedObjects, "PATCH", "/users/%s/managed/add", JsonValue,                                             \
    (std::string_view userID, const JsonValue& body), (userID), body)                                            \
  X(RemoveManagedObjects, "PATCH", "/users/%s/managed/delete", JsonValue,                                       \
    (std::string_view userID, const JsonValue& body), (userID), body)                                            \
  X(GetUserSettings, "GET", "/users/settings", types::UserSettings, (), (), kNoBody)                            \
  X(CreateUserSettings, "POST", "/users/settings", types::UserSettings, (const types::UserSettings& settings), \
    (), settings)                                                                                                \
  X(UpdateUserSettings, "PUT", "/users/settings", types::UserSettings, (const types::UserSettings& settings),  \
    (), settings)                                                                                                \
  X(ListOwnCertifications, "GET", "/users/self/certifications", JsonList, (), (), kNoBody)                      \
  X(ListAllCertifications, "GET", "/users/certifications", JsonList, (), (), kNoBody)                           \
  X(ListUserCertifications, "GET", "/users/%s/certifications", JsonList, (std::string_view userID), (userID),   \
    kNoBody)                                                                                                     \
  X(GetCertification, "GET", "/users/%s/certifications/%s", JsonValue,                                          \
    (std::string_view userID, std::string_view certificationID), (userID, certificationID), kNoBody)             \
  X(ListCertificationsForRequirement, "GET", "/projects/security/requirements/%s/certifications", JsonList,     \
    (std::string_view requirementID), (requirementID), kNoBody)                                                  \
  X(CreateCertification, "POST", "/users/%s/certifications", JsonValue,                                         \
    (std::string_view userID, const JsonValue& body), (userID), body)                                            \
  X(UpdateCertification, "PATCH", "/users/%s/certifications/%s", JsonValue,                                     \
    (std::string_view userID, std::string_view certificationID, const JsonValue& body),                          \
    (userID, certificationID), body)                                                                             \
  X(DeleteCertification, "DELETE", "/users/%s/certifications/%s", void,                                         \
    (std::string_view userID, std::string_view certificationID), (userID, certificationID), kNoBody)             \
  X(ListAllProjectMembers, "GET", "/projects/members", JsonList, (), (), kNoBody)                               \
  X(ListProjectMembers, "GET", "/projects/%s/members?expired=%t", JsonList,                                     \
    (std::string_view projectID, bool expired), (projectID, expired), kNoBody)                                   \
  X(GetProjectMember, "GET", "/projects/%s/members/%s", JsonValue,                                              \
    (std::string_view projectID, std::string_view userID), (projectID, userID), kNoBody)                         \
  X(ListUserProjectMemberships, "GET", "/users/%s/project-memberships?expired=%t", JsonList,                    \
    (std::string_view userID, bool expired), (userID, expired), kNoBody)                                         \
  X(AddProjectMember, "POST", "/projects/%s/members", JsonValue,                                                \
    (std::string_view projectID, const JsonValue& body), (projectID), body)                                      \
  X(UpdateProjectMember, "PATCH", "/projects/%s/members/%s", JsonValue,                                         \
    (std::string_view projectID, std::string_view userID, const JsonValue& body), (projectID, userID), body)     \
  X(RemoveProjectMember, "DELETE", "/projects/%s/members/%s", void,                                             \
    (std::string_view projectID, std::string_view userID), (projectID, userID), kNoBody)                         \
  X(ListAllTeamMembers, "GET", "/teams/members", JsonList, (), (), kNoBody)                                     \
  X(ListTeamMembers, "GET", "/teams/%s/members", JsonList, (std::string_view teamID), (teamID), kNoBody)        \
  X(GetTeamMember, "GET", "/teams/%s/members/%s", JsonValue,                                                    \
    (std::string_view teamID, std::string_view userID), (teamID, userID), kNoBody)                               \
  X(ListUserTeams, "GET", "/users/%s/teams", JsonList, (std::string_view userID), (userID), kNoBody)            \
  X(AddTeamMember, "POST", "/teams/%s/members", JsonValue, (std::string_view teamID, const JsonValue& body),    \
    (teamID), body)                                                                                              \
  X(UpdateTeamMember, "PATCH", "/teams/%s/members/%s", JsonValue,                                               \
    (std::string_view teamID, std::string_view userID, const JsonValue& body), (teamID, userID), body)           \
  X(RemoveTeamMember, "DELETE", "/teams/%s/members/%s", void, (std::string_view teamID, std::string_view userID), \
    (teamID, userID), kNoBody)

// An open WebSocket connection to the backend; its owner reads, writes and closes it.
using WebSocketConn = std::unique_ptr<base::http::WebSocket>;

// The backend's WebSocket openers (ws_openers.cpp): X(Name, (parameters)).
#define MORVANE_WS_OPENERS(X)                                   \
  X(NewConnToVMC, (std::string_view vmID, int64_t minutes))     \
  X(NewVMCInternal, (std::string_view id))                      \
  X(NewConnToVMUpdates, ())                                     \
  X(NewConnToHostUpdates, (std::string_view hostID))

// The endpoint families with rows in Client or clientImpl (route_table.h).
#define MORVANE_ENDPOINT_ROUTES(X) \
  MORVANE_SFTP_ROUTES(X)           \
  MORVANE_BATCH_ROUTES(X)          \
  MORVANE_VM_ROUTES(X)             \
  MORVANE_DRIVE_ROUTES(X)          \
  MORVANE_INFRA_FAMILY_ROUTES(X)   \
  MORVANE_INFRA_OTHER_ROUTES(X)

// The backend operation set that agent and launcher code call.
class Client {
 public:
  virtual ~Client() = default;

  virtual void SetSession(types::SessionInfo session) = 0;
  virtual void ClearSession() = 0;
  // Builds the signed answer to a login challenge; no network traffic.
  virtual base::Result<types::SessionChallengeResponse> GenerateChallengeResponse(const ChallengeOpts& opts) = 0;

#define MORVANE_DECLARE_CLIENT_OP(Name, R, PARAMS, ARGS)                                                 \
  virtual base::Result<R> Name##Context(const base::Context& ctx, MORVANE_UNPAREN PARAMS) = 0;           \
  base::Result<R> Name PARAMS { return Name##Context(base::Context::background(), MORVANE_UNPAREN ARGS); }
  MORVANE_CLIENT_OPERATIONS(MORVANE_DECLARE_CLIENT_OP)
  MORVANE_VAULT_OPERATIONS(MORVANE_DECLARE_CLIENT_OP)
#undef MORVANE_DECLARE_CLIENT_OP

  MORVANE_ENDPOINT_ROUTES(MORVANE_DECLARE_ROUTE_IN_CLIENT)
#define MORVANE_DECLARE_WS_OPENER(Name, PARAMS) MORVANE_DECLARE_ROUTE_IN_CLIENT(Name, client, , , , WebSocketConn, PARAMS, , )
  MORVANE_WS_OPENERS(MORVANE_DECLARE_WS_OPENER)
#undef MORVANE_DECLARE_WS_OPENER

  // Registers the VM's tunnel endpoint (POST /vm/machines/{vm}/proxy, no
  // body); runs under a context that is never cancelled.
  virtual base::Result<types::ProxyRegistration> VMProxySetup(std::string_view vmID,
                                                               const RequestOpts* opts = nullptr) = 0;
};

// The time source of session validity; tests pass their own.
using NowFunc = std::function<std::chrono::system_clock::time_point()>;

// A request body that is not there.
struct NoBody {};
inline constexpr NoBody kNoBody{};

// The only implementation of Client, with the operations outside it.
class clientImpl final : public Client, public std::enable_shared_from_this<clientImpl> {
 public:
  clientImpl(const clientImpl&) = delete;
  clientImpl& operator=(const clientImpl&) = delete;

  void SetSession(types::SessionInfo session) override;
  void ClearSession() override;
  base::Result<types::SessionChallengeResponse> GenerateChallengeResponse(const ChallengeOpts& opts) override;

#define MORVANE_OVERRIDE_CLIENT_OP(Name, R, PARAMS, ARGS) \
  base::Result<R> Name##Context(const base::Context& ctx, MORVANE_UNPAREN PARAMS) override;
  MORVANE_CLIENT_OPERATIONS(MORVANE_OVERRIDE_CLIENT_OP)
  MORVANE_VAULT_OPERATIONS(MORVANE_OVERRIDE_CLIENT_OP)
#undef MORVANE_OVERRIDE_CLIENT_OP

  // Vault operations outside Client.
#define MORVANE_DECLARE_IMPL_OP(Name, R, PARAMS, ARGS)                                         \
  base::Result<R> Name##Context(const base::Context& ctx, MORVANE_UNPAREN PARAMS);             \
  base::Result<R> Name PARAMS { return Name##Context(base::Context::background(), MORVANE_UNPAREN ARGS); }
  MORVANE_VAULT_IMPL_OPERATIONS(MORVANE_DECLARE_IMPL_OP)
#undef MORVANE_DECLARE_IMPL_OP

  // The user administration family. The plain form forwards its arguments
  // to the Context form under a background context.
#define MORVANE_DECLARE_ROUTE_OP(Name, METHOD, PATH, R, PARAMS, PATHARGS, BODY)                              \
  base::Result<R> Name##Context(const base::Context& ctx, MORVANE_PARAMS_THEN PARAMS const RequestOpts* opts = nullptr); \
  template <class... A>                                                                                      \
  base::Result<R> Name(A&&... args) {                                                                        \
    return Name##Context(base::Context::background(), std::forward<A>(args)...);                             \
  }
  MORVANE_USER_ADMIN_ROUTES(MORVANE_DECLARE_ROUTE_OP)
#undef MORVANE_DECLARE_ROUTE_OP

  MORVANE_ENDPOINT_ROUTES(MORVANE_DECLARE_ROUTE_IN_IMPL)
#define MORVANE_OVERRIDE_WS_OPENER(Name, PARAMS) MORVANE_DECLARE_ROUTE_IN_IMPL(Name, client, , , , WebSocketConn, PARAMS, , )
  MORVANE_WS_OPENERS(MORVANE_OVERRIDE_WS_OPENER)
#undef MORVANE_OVERRIDE_WS_OPENER
  base::Result<types::ProxyRegistration> VMProxySetup(std::string_view vmID,
                                                       const RequestOpts* opts = nullptr) override;

  // GET /users/security-params, with ?session= when session is not empty.
  base::Result<JsonValue> GetUserSecurityParamsContext(const base::Context& ctx, std::string_view session,
                                                       const RequestOpts* opts = nullptr);
  base::Result<JsonValue> GetUserSecurityParams(std::string_view session, const RequestOpts* opts = nullptr) {
    return GetUserSecurityParamsContext(base::Context::background(), session, opts);
  }
  // PUT /users/{user}/avatar as multipart/form-data (field "image", file "avatar").
  base::Status UploadUserAvatarContext(const base::Context& ctx, std::string_view userID, std::string_view image,
                                       const RequestOpts* opts = nullptr);
  base::Status UploadUserAvatar(std::string_view userID, std::string_view image, const RequestOpts* opts = nullptr) {
    return UploadUserAvatarContext(base::Context::background(), userID, image, opts);
  }
  base::Status DeleteUserAvatarContext(const base::Context& ctx, std::string_view userID,
                                       const RequestOpts* opts = nullptr);
  base::Status DeleteUserAvatar(std::string_view userID, const RequestOpts* opts = nullptr) {
    return DeleteUserAvatarContext(base::Context::background(), userID, opts);
  }

  // ---- Read-only views of the construction (tests, callers) ----
  const std::string& morvaneBaseURL() const { return morvaneBaseURL_; }
  const std::string& morvaneBaseWSURL() const { return morvaneBaseWSURL_; }
  const std::string& sessionCookieName() const { return sessionCookieName_; }
  int64_t chunkWindow() const { return chunkWindow_; }
  std::optional<types::SessionInfo> storedSession() const;

  // ---- The request road every operation takes ----

  // A request for base URL + path (a "/" is put in front when missing),
  // with renewal (unless NoSKA) and the session cookie.
  base::Result<base::http::ClientRequest> newRequest(const base::Context& ctx, std::string_view method,
                                                     std::string_view path, const RequestOpts* opts);
  // One JSON exchange: body encoded once, a single renewal retry after a
  // 401, non-2xx wrapped as "Request failed with url: %s and with status: %d".
  // decode receives the reply body of a 2xx reply when given.
  base::Status doRoundTripJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                               const std::optional<std::string>& body,
                               const std::function<base::Status(std::string_view)>& decode,
                               const RequestOpts* opts,
                               std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Sends a built request, reading up to body_limit bytes of a buffered
  // body (0: the client's reply limit); transport failures read
  // `Method "url": cause`. A reply outside 2xx whose body cannot be read
  // (past the limit included) fails with its bare ErrorResponse: the status
  // and "Failed to read body of response: " with the failure.
  base::Result<base::http::ClientResponse> send(base::http::ClientRequest req, size_t body_limit = 0);
  // The bare ErrorResponse error of resp, a reply to req outside 2xx.
  base::Error replyError(const base::http::ClientRequest& req, const base::http::ClientResponse& resp) const;
  // The WebSocket base URL (or the REST one with NoWSS) + path, with the cookie.
  base::Result<std::unique_ptr<base::http::WebSocket>> dialWS(const base::Context& ctx, std::string_view path,
                                                              const RequestOpts* opts);

  // Typed JSON exchange used by the route tables; timeout replaces the
  // client's whole-request limit for this exchange (0: none).
  template <class R, class B>
  base::Result<R> roundTrip(const base::Context& ctx, std::string_view method, std::string_view path, const B& body,
                            const RequestOpts* opts, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  base::http::Client& httpCli() { return *httpCli_; }

 private:
  friend base::Result<std::shared_ptr<clientImpl>> newClientImpl(const ClientOptions& opts, NowFunc now);
  clientImpl() = default;

  bool sessionValid();
  base::Status renewSession();
  base::Status requestSession();
  // The cookie's value, or nullopt for no cookie.
  std::optional<std::string> getSessionCookie(const RequestOpts* opts);

  std::shared_ptr<base::http::Client> httpCli_;
  std::string morvaneBaseURL_;
  std::string morvaneBaseWSURL_;
  std::string sessionCookieName_ = "MV_AUTH";
  std::shared_ptr<SessionKeepAliveCredentials> skaCredendials_;
  std::chrono::milliseconds wsHandshakeTimeout_{45000};
  WebSocketTimings wsTimings_;
  std::string caCertsPEM_;
  int64_t chunkWindow_ = 4;
  size_t replyLimit_ = kReplyLimit;
  mutable base::SharedMutex mutSession_;
  std::optional<types::SessionInfo> sessionInfo_ GUARDED_BY(mutSession_);
  std::mutex mutRenew_;
  NowFunc now_;
};

base::Result<std::shared_ptr<Client>> NewClient(const ClientOptions& opts);
// The concrete client, with the operations outside Client; now is the clock
// of session validity (the system clock when empty).
base::Result<std::shared_ptr<clientImpl>> newClientImpl(const ClientOptions& opts, NowFunc now = {});

// The WebSocket base URL of a base URL; "Invalid BaseURL" when it does not fit.
base::Result<std::string> getWSURLFromURL(std::string_view baseURL);

// The ErrorResponse of a reply outside 2xx: the body's message when the
// body is an error document, else the raw body; secrets (and any bearer
// token) are hidden wherever the body names them.
ErrorResponse extractError(const base::http::ClientResponse& resp, const std::vector<std::string>& secrets = {});

// text with each secret of at least four characters, and the token of any
// "Bearer <token>", written as "[redacted]".
std::string redactSecrets(std::string_view text, const std::vector<std::string>& secrets);
// What of req is secret: its cookies' values and its "session" query value.
std::vector<std::string> requestSecrets(const base::http::ClientRequest& req);

// A path from a template: %s an escaped path segment, %q an escaped query
// value, %d a decimal integer, %t true or false, %r the text unchanged.
struct PathArg {
  PathArg(std::string_view s) : text(s) {}
  PathArg(const std::string& s) : text(s) {}
  PathArg(const char* s) : text(s) {}
  PathArg(bool b) : text(b ? "true" : "false") {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  PathArg(I i) : text(std::to_string(i)) {}
  std::string text;
};
std::string formatPath(std::string_view tmpl, const std::vector<PathArg>& args);

// url with its "session" query parameter, when not empty, replaced by
// "[redacted]" (the query re-encoded, keys sorted), for error texts.
std::string redactURL(std::string_view url);

template <class R, class B>
base::Result<R> clientImpl::roundTrip(const base::Context& ctx, std::string_view method, std::string_view path,
                                      const B& body, const RequestOpts* opts,
                                      std::optional<std::chrono::milliseconds> timeout) {
  std::optional<std::string> encoded;
  if constexpr (!std::is_same_v<B, NoBody>) encoded = base::json::encode_text(body, {.escape_html = true});
  if constexpr (std::is_void_v<R>) {
    return doRoundTripJSON(ctx, method, path, encoded, nullptr, opts, timeout);
  } else {
    R out{};
    TRY(doRoundTripJSON(ctx, method, path, encoded,
                        [&](std::string_view text) { return base::json::decode_text(text, out); }, opts,
                        timeout));
    return out;
  }
}

}  // namespace morvane
