#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// The rule that hides secrets in texts leaving the process (log lines, error texts and events
// handed to the page). The page's scrubber (frontend/src/lib/secrets.ts) is the same rule; both
// are held to tests/fixtures/secret_scrub/cases.json and to expectations.json beside it, so keep
// them in step.
//
// A name is secret when one of its words (split at "-", "_", "." and lower-to-upper case changes),
// or two of them run together, is token, key, secret, signature, sig, credential(s), password,
// passwd, pwd, auth, authorization, cookie(s) or sessionid, alone or after api, access, auth,
// client, refresh, session, private or secret run together ("apikey", "accesstoken"). Hidden,
// each value becoming "***":
// - the password of URL userinfo (scheme://user:password@host, up to the authority's last "@"),
//   and a user part that is a token by itself (20 or more key characters, letters and digits);
// - a quoted JSON or Python pair with a secret name ("password": "…", 'api_key': '…'), also
//   inside another pair's string value and in escaped JSON (\"api_key\": \"…\");
// - the value of a Cookie or Set-Cookie header (to the end of the line or a double quote);
// - the credentials of Authorization and Proxy-Authorization (the scheme word stays);
// - the value of "name: value" where the name ends in a secret word and is more than one plain
//   word (X-Api-Key: …, api_key: …, apiKey: '…'; not KeyError: …): quoted, or its first word with
//   the words a comma joins to it;
// - the word after "bearer";
// - the value of --name value on a command line where the name ends in a secret word;
// - the value of name=value (blanks around "=" allowed), name%3Dvalue and name%253Dvalue with a
//   secret name (an encoded value ends at an encoded "&" or "#");
// - the key after "API key provided:" (a provider's refusal);
// - key-shaped words wherever they stand: a provider's key prefix (sk-, ghp_, github_pat_,
//   glpat-, xoxb-, hf_, AKIA, AIza, …) and 8 or more key characters with a digit among them.
// Values are ASCII; a name counts only where it does not continue a longer one. Names that merely
// contain the letters of a word ("keys", "monkey", "keyframe", "tokenizer") stay, as do
// single-word headers ("Key: …", "Password: …"), which ordinary text writes too.
namespace tarvio {

std::string scrubSecrets(std::string_view text);

// A text the rule has been applied to. Only scrubbedText makes one, so a sink that takes it (the
// log file, the shell's log) writes it without a second pass.
class ScrubbedText {
 public:
  const std::string& str() const { return text_; }

 private:
  explicit ScrubbedText(std::string text) : text_(std::move(text)) {}
  friend ScrubbedText scrubbedText(std::string_view text);
  std::string text_;
};

ScrubbedText scrubbedText(std::string_view text);

// Whether the name counts as secret by the rule above.
bool isSecretName(std::string_view name);

// An event payload with every string in it, at any depth, scrubbed. nullopt when nothing in it
// changes, so the usual payload is not copied.
std::optional<nlohmann::json> scrubbedPayload(const nlohmann::json& payload);

}  // namespace tarvio
