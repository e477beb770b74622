// The log's and the recording's files as the run's own: told apart by identity, kept
// out of the confined root, written only into what is the user's own, and a recording
// made where nobody can plant or link it.
#pragma once

#include <sys/stat.h>

#include <string>

#include "wire/fd.h"

namespace runlog {

bool SameFile(const struct stat& a, const struct stat& b);

// The folder a name lies in, opened (following links, as the name does); base is the
// name's last part. An empty descriptor, with errno, when it cannot be opened.
wire::UniqueFd OpenFolderOf(const char* name, std::string& base);

// The confined root, opened to compare with; empty when there is none or it cannot be
// opened.
wire::UniqueFd OpenRoot(const char* root_name);

// Whether the folder is the root or lies anywhere below it: walking up by ".." and
// comparing identities, and at each mount met on the way, whether what it shows is a
// folder of the root's reached another way (a bind mount), so that no name, link or
// mount hides it.
bool FolderWithin(int folder, int root);
// The same for an open file: its folder now, or the file itself when it is mounted
// from within the root; false for what is not a file in a folder (a pipe, a terminal).
bool FileWithin(int fd, int root);

// What stands at a name, looked at without following a link (here) and through it
// (there, the same as here when it is no link).
struct AtName {
  bool exists = false;           // anything, a link that leads nowhere too
  bool leads_somewhere = false;  // there is set
  struct stat here {}, there {};
  bool IsLink() const { return exists && S_ISLNK(here.st_mode); }
};
AtName LookAt(int folder, const std::string& base);

// Whether lines may go into what stands at the name as it is: a pipe, a FIFO or a
// socket of the user's own (also through a link), standard error when it is one of
// those or a terminal, or a device named itself. Another user's pipe or FIFO is not:
// whoever reads it would read the run.
bool TakesLinesAsItIs(const AtName& at);
// Whether the name leads to standard error.
bool IsStandardError(const AtName& at);
// Whether an open file is what was looked at: what the name led to, or a new file when
// nothing stood there. A file swapped in between the look and the open is refused,
// with this reason.
bool StillWhatWasLookedAt(int fd, const AtName& at);
inline constexpr const char* kChangedMeanwhile = "something else was put at the name while it was opened";

// A new file in the folder, made exclusively, never through a link, readable and
// writable by its owner only, under a name that starts with stem and ends in random
// letters nobody can guess; name is set to it. Empty, with errno, on failure.
wire::UniqueFd CreateUnguessable(int folder, const std::string& stem, std::string& name);

}  // namespace runlog
