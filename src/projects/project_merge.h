#pragma once
#include <string>
#include <vector>

#include "models/project.h"

namespace tarvio {

// Whose change is applied: where a line's text moved on both sides, a user's edit wins over the
// stored record and a job's result yields to the text stored meanwhile.
enum class ChangeOwner { Job, User };

// Applies to `stored` what `changed` changed relative to `base` (the record as the writer read it),
// field by field: lines are matched by id, a field the writer left alone keeps its stored value,
// lines the writer added or removed are added or removed, lines stored meanwhile stay. Tracks
// follow the writer only when it changed them; writers that own the tracks rebuild them from the
// merged lines. The revision is the stored one.
//
// Where the stored line's text (original, translated, speaker) changed after the writer read it,
// the stored text stays: a dubbed audio applied to such a line marks it needsRedub, a translation
// of an original text edited meanwhile is left for the next translation. `notes` gets one line per
// such decision, for the log.
void mergeProjectChange(const Project& base, const Project& changed, Project& stored, ChangeOwner owner,
                        std::vector<std::string>* notes = nullptr);

// The fields the page edits (name, speakers, subtitle areas; per line texts, speaker, style,
// volumes), the rest left at defaults. Two views compare equal as JSON when the page would show
// the same edits.
Project pageEditView(const Project& project);

// Applies the page's edits (`page`, a copy of the record at `base`'s revision) to `stored`: only
// the fields of pageEditView, each only where the page's value differs from `base`'s.
void mergePageSave(const Project& base, const Project& page, Project& stored,
                   std::vector<std::string>* notes = nullptr);

}  // namespace tarvio
