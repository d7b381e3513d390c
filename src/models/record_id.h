#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tarvio {

// A project or series id is joined into paths (projects/<id>, series/<id>), so it must be one
// plain path component: not blank, not "." or "..", and free of path separators, colons, NUL and
// control characters.
bool isSafeRecordId(std::string_view id);

// A subtitle line's id (SubtitleItem::id, a segment's "id") is handed to the local AI server, which
// names what it makes for the line after it (clone/<id>.wav, …), and a project folder the user
// opened brings its own. Every id handed to a service is one plain name (isPlainName): a path would
// lead the server's writes out of the folder. An empty id (a background line's) names nothing.
// Throws tarvio::Error "<kLineIdText>: <id>" for the first id that is not, before anything is sent.
inline constexpr const char* kLineIdText = "字幕行的编号只能是一个名称，不能包含文件夹或路径";
void checkLineIdForService(std::string_view id);
void checkLineIdsForService(const std::vector<std::string>& ids);

}  // namespace tarvio
