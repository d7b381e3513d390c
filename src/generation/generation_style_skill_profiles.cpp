/*
 * Keeps a fixed table that ties a style skill's id to the renderer mode it needs and to a text
 * that adapts the skill to video scenes. A caller looks up one id and gets either the profile or a
 * null pointer, or reads the whole table. Every entry uses the web mode and asks for one
 * self-contained HTML scene on a paused GSAP timeline. The table is built once and never changed,
 * so its callers share the same strings.
 */
#include "generation/generation_style_skill_profiles.h"

#include "models/generation_project.h"

namespace tarvio {

// The table is a static local, built on the first call; C++ makes that initialisation safe when
// several threads arrive together. The adjacent string literals of an entry are joined without a
// separator, so each piece except the last needs its trailing space, or two words run together in
// the text. A key listed twice raises no error: the map simply keeps one of the two entries.
const std::map<std::string, generationStyleSkillProfile>& generationStyleSkillProfiles() {
  // The skills are written for interactive pages; each adaptation turns one into a single timed
  // scene driven by a paused GSAP timeline, within the offline rules of generated scenes.
  static const std::map<std::string, generationStyleSkillProfile> profiles = {
      {"ppt-animation",
       {kGenerationRendererModeWeb,
        "Video adaptation: generate one self-contained HyperFrames HTML scene that shows one slide of the "
        "deck for this video segment. Drop keyboard, click and swipe navigation, page counters and "
        "speaker notes. Drive everything from the paused GSAP timeline: the title eases in first, then "
        "the body text and the graphics, each element in turn. Include at least one SVG or CSS graphic. "
        "Use the dark-tech theme unless the narration clearly suggests warm paper, clean white, cyber red "
        "or dark gradient."}},
      {"svg-hand-drawn-preview",
       {kGenerationRendererModeWeb,
        "Video adaptation: generate one self-contained HyperFrames HTML scene, not a preview page or a "
        "player file. Use inline SVG only and never load an SVG file or URL. Draw every visible path on "
        "the paused GSAP timeline by animating stroke-dasharray and stroke-dashoffset, then reveal the "
        "fills afterwards. Keep colours close to the source drawing. For fill-only shapes add a "
        "conservative duplicate outline that is drawn first and fades out once the fill is revealed."}},
      {"dynamic-archify",
       {kGenerationRendererModeWeb,
        "Video adaptation: generate one self-contained HyperFrames HTML scene. Leave out the theme "
        "toggle, the export menu and every control. Use the dark theme only. On the paused GSAP timeline "
        "let the components appear in sequence, then draw the connections with flowing dashes and moving "
        "dots. Use the skill's CSS classes for semantic colours and the two-rectangle pattern (an opaque "
        "mask rectangle under the styled rectangle). Put arrows before components in SVG order."}},
      {"card-theater",
       {kGenerationRendererModeWeb,
        "Video adaptation: generate one self-contained HyperFrames HTML scene. Drop keyboard, scroll and "
        "click navigation. Show a dark background with glass cards in 3D perspective that appear and "
        "change in sequence on the paused GSAP timeline, with the highlighter effect on key text. Use the "
        "accents #0A84FF, #30D158, #FFD60A and #BF5AF2. Name Inter and JetBrains Mono in the font stacks "
        "with system fallbacks and never load them. Use inline SVG icons only, never a CDN."}},
      {"scholar-notes",
       {kGenerationRendererModeWeb,
        "Video adaptation: generate one self-contained HyperFrames HTML scene that looks like one "
        "notebook page. Put the write-in entrance animations on the paused GSAP timeline. Use cream or "
        "ivory lined paper. Name the handwriting fonts Kalam and Patrick Hand in the font stacks with "
        "cursive fallbacks and never load them. Red marks warnings, blue information, green positive "
        "points and purple code. Draw Lucide-style icons as inline SVG, never emoji, and make decorations "
        "in pure CSS."}},
      {"flowchart-animation",
       {kGenerationRendererModeWeb,
        "Video adaptation: generate one self-contained HyperFrames HTML scene. Remove play, pause, step "
        "and speed controls and any other interaction. On the paused GSAP timeline let the nodes appear "
        "in sequence, then draw the connection lines with a flowing animation, then send data particles "
        "along the paths. Keep the dark background, glowing nodes and gradient connections. Build "
        "everything from inline SVG or pure CSS, with labels large enough to read in a 1920x1080 frame."}},
      {"network-protocol-viz",
       {kGenerationRendererModeWeb,
        "Video adaptation: generate one self-contained HyperFrames HTML scene. Remove all interactive "
        "controls. Play the protocol steps in sequence on the paused GSAP timeline: layers expand, "
        "packets flow along the links with glowing trails, and header fields highlight as the narration "
        "names them. Colour the layers physical gray, data link blue, network green, transport orange and "
        "application purple. Draw the topology, packets and layer stacks as inline SVG."}},
  };
  // Returning a reference is valid because the static map outlives the call. Callers should bind
  // it to a reference as well, since a plain auto variable would copy every text.
  return profiles;
}

// The id must match a key exactly, including case and hyphens: "card-theater" is found,
// "Card-Theater" or an empty id gives a null pointer. Callers have to test the result before using
// it.
const generationStyleSkillProfile* findGenerationStyleSkillProfile(const std::string& id) {
  const auto& profiles = generationStyleSkillProfiles();
  auto it = profiles.find(id);
  // The pointer leads into the static map, whose entries do not move or change, so it can be kept
  // while the program runs. The map owns the profile, and the caller must not delete it.
  return it == profiles.end() ? nullptr : &it->second;
}

}  // namespace tarvio
