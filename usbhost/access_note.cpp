/*
 * Builds the text for a board whose device node refused to open. AccessNote reads the node's
 * owner, group and mode with stat, turns the ids into names, compares them with the effective user
 * and groups of the process, then looks for an installed rule file and ends with the steps to
 * take. It keeps no state and changes nothing on the system.
 */
#include "usbhost/access_note.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace usbhost {

namespace {

// The lookup writes its strings into the local buffer, so the name is copied out on return. An
// error, an unknown user or an entry too long for the buffer gives the number instead, such as
// "uid 1000".
std::string UserName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[1024];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    return found->pw_name;
  return "uid " + std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  group entry{};
  group* found = nullptr;
  char buffer[4096];
  if (getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    return found->gr_name;
  return "gid " + std::to_string(gid);
}

bool InGroup(gid_t gid) {
  // getgroups may leave out the effective group, so that one is compared first.
  if (getegid() == gid) return true;
  gid_t groups[256];
  const int count = getgroups(256, groups);
  return count > 0 && std::find(groups, groups + count, gid) != groups + count;
}

}  // namespace

std::vector<std::string> DefaultRuleFiles() {
  return {std::string("/usr/lib/udev/rules.d/") + kRuleName,
          std::string("/etc/udev/rules.d/") + kRuleName};
}

std::string AccessNote(const std::string& node, const std::vector<std::string>& rules) {
  const std::string user = UserName(geteuid());
  std::string note = "no read-write access to " + node + " for user " + user;
  struct stat status {};
  if (stat(node.c_str(), &status) == 0) {
    char mode[8];
    // The mask drops the file type and keeps setuid, setgid and sticky: 020660 prints as 0660.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    const std::string group = GroupName(status.st_gid);
    note += ": the node is " + UserName(status.st_uid) + ":" + group + ", mode " + mode;
    if (status.st_uid == geteuid())
      note += ", and " + user + " owns it";
    else if (InGroup(status.st_gid))
      note += ", and " + user + " is in group " + group;
    else
      note += ", and " + user + " is not in group " + group;
  } else {
    note += std::string(" (") + std::strerror(errno) + ")";
  }
  // The caller's order decides which rule is named when several are present.
  const auto installed = std::find_if(rules.begin(), rules.end(), [](const std::string& rule) {
    return access(rule.c_str(), F_OK) == 0;
  });
  if (installed != rules.end()) {
    note += "; the rule " + *installed +
            " gives the board to the user at the seat and to the group plugdev: apply it with"
            " udevadm trigger or by plugging the board in again, and join plugdev with"
            " adduser " +
            user + " plugdev (then log in again)";
  } else {
    note += std::string("; no rule gives it: install usbhost/") + kRuleName +
            " as /etc/udev/rules.d/" + kRuleName +
            ", then udevadm control --reload-rules && udevadm trigger";
  }
  return note;
}

}  // namespace usbhost
