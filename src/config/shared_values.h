#pragma once
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

// Values made once at process start and only read afterwards: patterns, lookup sets and the
// clone-language capabilities that several subsystems share. Each accessor builds its value on
// first use; initSharedValues() builds them all, in order, at start.
namespace tarvio {

// Agent skill ids: "^[a-z0-9][a-z0-9-]{0,63}$".
const re2::RE2& agentSkillIDPattern();
// Owner or repository part of an agent skill source.
const re2::RE2& repoSourcePattern();
// Style skill ids: the same text as agent skill ids, a value of its own.
const re2::RE2& styleSkillIDPattern();

// Which languages each voice-clone engine can clone, and aliases of language codes.
struct CloneLanguageCapabilities {
  std::map<std::string, std::vector<std::string>> models;  // engine code -> language codes
  std::map<std::string, std::string> aliases;              // alias -> language code
};
// Decodes the capabilities text (its "source" key is not used); throws tarvio::Error.
CloneLanguageCapabilities parseCloneLanguageCapabilities(std::string_view text);
// The built-in table; a broken built-in text stops the process.
const CloneLanguageCapabilities& cloneLanguageCapabilities();

// Replaces each of < > : " / \ | ? * by "_" (names of exported files and folders).
std::string replaceFileNameChars(std::string_view name);
// SSIM result of the export quality measurement: "All:([0-9.]+)".
const re2::RE2& qualityPattern();
// Network calls that generated HTML scenes may not make.
const re2::RE2& scriptNetworkCallPattern();
// Terminal escape sequences in renderer output.
const re2::RE2& terminalEscapePattern();
// Renderer progress percentages.
const re2::RE2& percentPattern();
// Manim's progress line: animation number, done and total.
const re2::RE2& manimProgressPattern();
// Renderer capability names accepted in a generation request.
const std::set<std::string>& rendererCapabilityNames();
// Display names of the voice-clone engines, by code.
const std::map<std::string, std::string>& cloneEngineDisplayNames();
// Analysis results that language children share with their main project.
const std::set<std::string>& sharedArtifactNames();
// 7-Zip's progress output.
const re2::RE2& archiveProgressPattern();
// Media tokens in playback diagnostics.
const re2::RE2& mediaAddressPattern();

void initSharedValues();

}  // namespace tarvio
