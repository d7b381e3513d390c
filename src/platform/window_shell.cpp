/*
 * Picks the window shell from an environment variable, prepares the environment for that choice,
 * and widens file patterns to match either case. The variable is read again at each decision, so
 * it must keep its value between preparation and creation.
 */
#include "platform/window_shell.h"

#include <cstdlib>
#include <string>

#include "platform/http_shell.h"
#include "platform/native_shell.h"
#include "platform/session_bus.h"

namespace tarvio {

namespace {

bool httpShellChosen() {
  const char* which = std::getenv("TARVIO_SHELL");
  return which && std::string(which) == "http";
}

}  // namespace

std::string caseInsensitiveGlob(const std::string& pattern) {
  std::string out;
  bool inBracket = false;
  for (char c : pattern) {
    if (inBracket) {
      out += c;
      if (c == ']') inBracket = false;
      continue;
    }
    if (c == '[') {
      inBracket = true;
      out += c;
      continue;
    }
    const bool lower = c >= 'a' && c <= 'z';
    const bool upper = c >= 'A' && c <= 'Z';
    if (!lower && !upper) {
      out += c;
      continue;
    }
    // ASCII cases lie 32 apart: 'P' (80) gives 'p' (112), written as "[pP]".
    const char l = lower ? c : static_cast<char>(c + 32);
    out += '[';
    out += l;
    out += static_cast<char>(l - 32);
    out += ']';
  }
  return out;
}

std::unique_ptr<WindowShell> makeWindowShell() {
  if (httpShellChosen()) return makeHttpWindowShell();
  return makeNativeWindowShell();
}

void prepareWindowShellEnvironment() {
  takeHttpShellSecretsFromEnvironment();
  if (!httpShellChosen()) disableSessionBusAutostart();
}

}  // namespace tarvio
