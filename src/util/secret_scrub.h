#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// The rule that hides secrets in texts leaving the process (log lines, error texts handed to the
// page). The page's scrubber (frontend/src/lib/secrets.ts) is the same rule; both read their cases
// from tests/fixtures/secret_scrub/cases.json, so keep them in step.
//
// A name is secret when one of its words (split at "-", "_", "." and lower-to-upper case changes)
// is token, key, secret, signature, sig, credential(s), password, authorization or cookie(s),
// alone or after api, access, auth, client, refresh, session, private or secret run together
// ("apikey", "accesstoken"). Hidden, each value becoming "***":
// - the password of URL userinfo (scheme://user:password@host);
// - a quoted JSON or Python pair with a secret name ("password": "…", 'api_key': '…');
// - the value of a Cookie or Set-Cookie header (to the end of the line or a double quote);
// - the credentials of Authorization and Proxy-Authorization (the scheme word stays);
// - the first word of a hyphenated header with a secret name (X-Api-Key: …);
// - the word after "bearer";
// - the value of name=value and name%3Dvalue with a secret name (an encoded value ends at %26 or
//   %23).
// Values are ASCII; a name counts only where it does not continue a longer one. Names that merely
// contain the letters of a word ("keys", "monkey", "keyframe", "tokenizer") stay, as do
// single-word headers ("Key: …"), which ordinary text writes too.
namespace tarvio {

std::string scrubSecrets(std::string_view text);

// Whether the name counts as secret by the rule above.
bool isSecretName(std::string_view name);

// An event payload with its error texts scrubbed: the strings of every field, at any depth, whose
// name has the word error(s) or message(s) ("error", "autoModeError", "message"). nullopt when
// nothing in it changes, so the usual payload is not copied.
std::optional<nlohmann::json> scrubbedErrorFields(const nlohmann::json& payload);

}  // namespace tarvio
