// What keeps the user off a board's device node, in words for the user: the
// node, its owner, group and mode, that the user has no read-write access,
// and which udev rule gives it (or how to install one).
#pragma once

#include <string>
#include <vector>

namespace usbhost {

// The rule file the Debian package installs, then where a user copies it.
constexpr const char* kRuleName = "70-trameur.rules";
std::vector<std::string> DefaultRuleFiles();

// For a device node whose open was refused: `rules` are the places a rule
// file may be installed, the first present one is named.
std::string AccessNote(const std::string& node, const std::vector<std::string>& rules);

}  // namespace usbhost
