// Textual path forms: absolute against a working directory, and standardised without touching
// the file system (symbolic links are not followed).
#pragma once

#include <string>
#include <string_view>

namespace qh::PathText {

// `path` itself when it begins with "/", else `workingDir` + "/" + `path`. "." and ".." are
// kept. An empty `workingDir` (it could not be read) leaves `path` as it is: nothing is known
// to put in front of it, and a relative path still names the file the process would open.
std::string absolute(std::string_view path, std::string_view workingDir);

// Removes "." and empty components and applies ".." to the component before it ("/.." stays
// "/"). A relative path keeps the ".." that reach above its start.
std::string standardised(std::string_view path);

// The process's working directory, or empty when it cannot be read (it was removed).
std::string workingDirectory();

// `path` with each byte that is not part of well-formed UTF-8 written as "\xHH" (two upper-case
// hex digits), for a diagnostic that must name a path JSON cannot carry.
std::string escapedBytes(std::string_view path);

}  // namespace qh::PathText
