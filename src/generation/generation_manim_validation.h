#pragma once
#include <string_view>

// Rule check of the Manim scene sources a language model writes: one GeneratedScene(Scene) class,
// imports from the manim package only, and none of Python's file, process, network, reflection or
// dynamic-execution facilities, nor LaTeX (the managed Manim runtime has none). Failures are plain
// errors (tarvio::Error) whose text goes back to the model in a correction request.
namespace tarvio {

void validateGenerationManimSource(std::string_view source);

// One trimmed, lower-cased line starting with "from ".
void validateManimImport(std::string_view line);

}  // namespace tarvio
