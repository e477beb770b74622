// The log's and the recording's files as the run's own: told apart by identity, kept
// out of the confined root, and a recording made where nobody can plant or link it.
#pragma once

#include <sys/stat.h>

#include <string>

#include "wire/fd.h"

namespace runlog {

bool SameFile(const struct stat& a, const struct stat& b);

// The folder a name lies in, opened (following links, as the name does); base is the
// name's last part. An empty descriptor, with errno, when it cannot be opened.
wire::UniqueFd OpenFolderOf(const char* name, std::string& base);

// Whether the folder is the root or lies anywhere below it, walking up by ".." and
// comparing identities, so that no name, link or mount hides it.
bool FolderWithin(int folder, const struct stat& root);
// The same for the folder an open file lies in now; false for what is not a file in
// a folder (a pipe, a terminal).
bool FileWithin(int fd, const struct stat& root);

// A new file in the folder, made exclusively, never through a link, readable and
// writable by its owner only, under a name that starts with stem and ends in random
// letters nobody can guess; name is set to it. Empty, with errno, on failure.
wire::UniqueFd CreateUnguessable(int folder, const std::string& stem, std::string& name);

}  // namespace runlog
