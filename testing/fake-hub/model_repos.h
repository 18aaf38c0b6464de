#pragma once
// The model hub's repository routes, answered from files on disk:
//
//   <root>/models/<owner>/<name>/refs/<revision>   text: the commit id
//   <root>/models/<owner>/<name>/commits/<commit>/ the repository's files
//
//   GET /api/models/<owner>/<name>/revision/<revision>
//       {"id", "sha", "siblings": [{"rfilename", "size", "blobId", "lfs"?}]}
//       blobId is the git blob SHA-1 of every file; large files (weights and
//       files above 10 MiB) also carry "lfs": {"sha256", "size",
//       "pointerSize"}. The revision is a ref name or a commit id.
//   GET /<owner>/<name>/resolve/<revision>/<path>: the file's bytes, with
//       the ETag the hub sends (the LFS SHA-256 or the git blob SHA-1).
//
// An unknown repository's listing answers 401 and an unknown revision 404,
// as the hub does for anonymous clients; a file of an unknown repository is
// left to the plain file route.
#include "fake_http.h"

#include <filesystem>
#include <optional>

namespace fake_hub {

// The reply for a repository route, or nullopt when `request` is not one.
std::optional<fake_http::Reply> model_repo_reply(const fake_http::Request& request, const std::filesystem::path& root);

}  // namespace fake_hub
