// Construction options, per-request options and the option records of the
// backend client's operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json_record.h"
#include "morvane/crypto.h"
#include "morvane/types/records.h"

namespace morvane {

using base::json::kOmitEmpty;

// Credentials with which the client logs itself in again (as a VM) when its
// stored session runs out.
struct SessionKeepAliveCredentials {
  std::string UUID;                        // the VM identifier to log in as
  std::shared_ptr<RSAPrivateKey> PrivKey;  // the VM's key
};

// Timings of the WebSocket handshake and of the reconnecting openers;
// tests shrink them.
struct WebSocketTimings {
  std::chrono::nanoseconds Handshake{std::chrono::seconds(45)};
  std::chrono::nanoseconds VMPause{std::chrono::seconds(10)};      // NewConnToVMC
  std::chrono::nanoseconds UpdatesPause{std::chrono::seconds(5)};  // the update streams
  std::chrono::nanoseconds UpdatesLimit{std::chrono::seconds(15)};
  std::chrono::nanoseconds Minute{std::chrono::minutes(1)};        // NewConnToVMC's unit of time
};

// A zero value means the option is not given.
struct ClientOptions {
  std::string Host;     // host name, optionally ":port"; used when BaseURL is empty
  bool UseHTTP = false; // with Host: http and ws instead of https and wss
  std::string BaseURL;  // "http(s)://host[:port]" with at most one trailing "/"; wins over Host
  std::chrono::nanoseconds Timeout{0};                // whole exchange; <= 0: none
  std::chrono::nanoseconds ResponseHeaderTimeout{0};  // until the reply headers; <= 0: none
  // A reply body that brings no byte for this long fails; <= 0 gives 60 s.
  std::chrono::nanoseconds StallTimeout{0};
  // Bytes of a reply body read before it fails; <= 0 gives 64 MiB. Chunk
  // replies have their chunk's own bound.
  int64_t ReplyLimit = 0;
  int64_t ChunkWindow = 0;                            // <= 0 gives 4
  std::string CookieName;
  std::string SessionCookieName;  // wins over CookieName
  std::string CACertsPEM;         // replaces the system's roots when not empty
  std::shared_ptr<SessionKeepAliveCredentials> KeepAliveCredentials;
  WebSocketTimings WebSocket;
};

// Per-request options; a caller may pass none (nullptr).
struct RequestOpts {
  std::string Session;  // sent as the cookie instead of the stored session
  bool NoSKA = false;   // no keep-alive renewal for this request
  bool NoWSS = false;   // dial the REST base URL instead of the WebSocket one
};

struct RequestSessionOpts {
  std::string Email;
  std::string MachineID;
};
ZR_JSON_FIELDS(RequestSessionOpts, ZR_FIELD(Email, "userEmail"), ZR_FIELD(MachineID, "machineID", kOmitEmpty))

struct RequestVMSessionOpts {
  std::string VMID;
};
ZR_JSON_FIELDS(RequestVMSessionOpts, ZR_FIELD(VMID, "vmID"))

struct GetSessionOpts {
  std::optional<morvane::RequestOpts> RequestOpts;
  bool Renew = false;
};

struct ChallengeOpts {
  std::optional<types::SessionChallenge> Challenge;
  std::shared_ptr<RSAPrivateKey> Key;
  int64_t SaltLength = 0;   // 0: the digest length, 32
  int64_t TokenLength = 0;  // 0: 16
  std::optional<std::vector<std::string>> MFATokens;
};

struct SubmitFormDataWithTokenOpts {
  std::string Token;
  std::string FormPub;  // the form's key text
  base::Bytes Data;
  std::map<std::string, base::Bytes> Attachments;
};

struct WrapWithUserKeyOpts {
  base::Bytes Data;
  std::string UserID;
  std::optional<types::RSAPublicKey> PublicKey;
};

// A partial update: only the members given reach the backend.
struct UserChanges {
  std::optional<std::string> FirstName, LastName, Email, Role, Department, Position, Comment, State, StateReason;
};
ZR_JSON_FIELDS(UserChanges, ZR_FIELD(FirstName, "firstName", kOmitEmpty), ZR_FIELD(LastName, "lastName", kOmitEmpty),
               ZR_FIELD(Email, "email", kOmitEmpty), ZR_FIELD(Role, "role", kOmitEmpty),
               ZR_FIELD(Department, "department", kOmitEmpty), ZR_FIELD(Position, "position", kOmitEmpty),
               ZR_FIELD(Comment, "comment", kOmitEmpty), ZR_FIELD(State, "state", kOmitEmpty),
               ZR_FIELD(StateReason, "stateReason", kOmitEmpty))

struct TempDeactivationRequest {
  int64_t Until = 0;
  std::string Reason;
};
ZR_JSON_FIELDS(TempDeactivationRequest, ZR_FIELD(Until, "until"), ZR_FIELD(Reason, "reason", kOmitEmpty))

struct mailboxSessionBody {
  std::string MailboxID;
};
ZR_JSON_FIELDS(mailboxSessionBody, ZR_FIELD(MailboxID, "mailboxID"))

struct usersListBody {
  std::vector<std::string> Users;
};
ZR_JSON_FIELDS(usersListBody, ZR_FIELD(Users, "users"))

}  // namespace morvane
