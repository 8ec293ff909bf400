/*
 * Trades an authorization code for tokens with one form POST and turns the reply into a Token. The
 * reply is first brought into one JSON object, whether it came as a form or as JSON, so that the
 * refusal path and the success path read members alike. The status is judged only after that,
 * since a refusal's text is built from the same object. Nothing is kept between calls.
 */
#include "oauth/exchange.h"

#include "base/http.h"
#include "base/json.h"
#include "base/text.h"

namespace oauth {

namespace {

std::string formBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // Each pair adds at least "=", so out is empty only before the first one. {code, "a&b"}, {x,
    // "1"} gives "code=a%26b&x=1".
    if (!out.empty()) out += '&';
    out += base::http::query_escape(k) + "=" + base::http::query_escape(v);
  }
  return out;
}

// Reads a member that providers send either as a string or as a number.
std::string textMember(const base::json::Value& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  // 3600 and "3600" both come out as the text 3600, so expires_in needs only one parse. Null,
  // booleans and nested values count as absent.
  if (it->is_number()) return it->dump();
  return {};
}

}  // namespace

base::Result<Token> ExchangeCode(base::http::Client& http, const ProviderConfig& config, const std::string& code,
                                 const std::string& redirectURL, const std::string& verifier,
                                 const base::Context& ctx) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", redirectURL},
      {"client_id", config.clientID}};
  if (!config.clientSecret.empty()) fields.push_back({"client_secret", config.clientSecret});
  fields.push_back({"code_verifier", verifier});

  base::http::ClientRequest req;
  req.method = "POST";
  req.url = config.tokenURL;
  req.headers.set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.set("Accept", "application/json");
  req.body = formBody(fields);
  req.context = ctx;
  auto resp = http.send(req, 1 << 20);
  if (!resp) return base::fail(base::Error::wrap("oauth2: cannot fetch token", std::move(resp.error())));

  std::string contentType = base::to_lower(resp->headers.get("Content-Type"));
  base::json::Value doc = base::json::Value::object();
  // Matched as a prefix because the header may go on with parameters such as "; charset=utf-8".
  if (contentType.starts_with("application/x-www-form-urlencoded") || contentType.starts_with("text/plain")) {
    // A repeated key keeps its last value.
    for (const auto& [k, v] : base::http::parse_query(resp->body).items) doc[k] = v;
  } else if (auto parsed = base::json::parse(resp->body); parsed && parsed->is_object()) {
    doc = std::move(*parsed);
  } else if (resp->status >= 200 && resp->status < 300) {
    // Only a 2xx reply fails here. With another status doc stays an empty object, and the status
    // check below reports the number.
    return base::fail("oauth2: cannot parse token response");
  }

  if (resp->status < 200 || resp->status > 299) {
    std::string text = "oauth2: cannot fetch token: " + std::to_string(resp->status);
    if (auto st = base::http::status_text(resp->status); !st.empty()) text += " " + std::string(st);
    if (std::string e = textMember(doc, "error"); !e.empty()) {
      text += ": " + base::quote(e);
      if (std::string d = textMember(doc, "error_description"); !d.empty()) text += " " + base::quote(d);
    }
    return base::fail(std::move(text));
  }

  Token token;
  token.AccessToken = textMember(doc, "access_token");
  token.TokenType = textMember(doc, "token_type");
  token.RefreshToken = textMember(doc, "refresh_token");
  if (std::string e = textMember(doc, "expires_in"); !e.empty()) {
    char* end = nullptr;
    long long seconds = std::strtoll(e.c_str(), &end, 10);
    // The whole text must be a positive integer: "3600" sets an expiry one hour ahead, while
    // "3600.5", "0" or "-1" leave Expiry at zero.
    if (end && *end == '\0' && seconds > 0) token.Expiry = std::chrono::system_clock::now() + std::chrono::seconds(seconds);
  }
  if (token.AccessToken.empty()) return base::fail("oauth2: server response missing access_token");
  return token;
}

}  // namespace oauth
