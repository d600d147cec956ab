// The file a path finally names, with every symbolic link and relative step resolved.
#pragma once

#include <string>

namespace nimbix::platform {

// Stores the absolute path of what `path` names after following every symbolic link and
// folding "." and ".." (the C library's realpath; on Windows the final path of the opened
// file or folder, without the extended-length prefix). False, *resolved unchanged, when nothing
// exists there or memory runs out.
[[nodiscard]] bool ResolvePath(const std::string& path, std::string* resolved) noexcept;

}  // namespace nimbix::platform
