// SPDX-License-Identifier: MIT
// A device's own password file, as a device list names it.
//
// Whoever can edit a list (an inventory's export, a file another team
// keeps) must not be able to name any secret this machine's user can read
// and have its first line sent, in clear, to an address of their choosing.
// So a list names its password files only inside one folder, the password
// folder: the list's own (the working folder for standard input), or the
// one --password-dir gives. A name is refused when it is absolute or has a
// ".." part, when it resolves (links followed) outside the folder, when it
// is no regular file, when another user owns it, or when its group or
// other users may use it.
#pragma once

#include <optional>
#include <string>

namespace zelquist::cli {

// The folder a list's password files must be in.
struct PasswordFolder {
  std::string shown;  // as the user or the list's path gives it, for messages
  std::string real;   // resolved: no links, no "." or ".."
};

// The folder, resolved; nothing with why when it cannot be (it does not
// exist, it is no folder).
std::optional<PasswordFolder> ResolvePasswordFolder(const std::string& folder, std::string& why);

// A password file a list names, inside its folder.
struct ListedPasswordFile {
  std::string name;  // as the list gives it
  PasswordFolder folder;
};

// The file opened read-only, every rule above checked on what was opened;
// -1 with why (for the user, without the name) when it is refused.
int OpenListedPasswordFile(const ListedPasswordFile& file, std::string& why);

}  // namespace zelquist::cli
