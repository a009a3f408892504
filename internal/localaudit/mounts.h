// The removable candidates of the Linux mount table.
#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/localaudit/media.h"

namespace mizo::localaudit {

// Where volumes that users plug in get mounted, tried in this order.
inline const std::vector<std::string> DefaultMountPrefixes = {"/media/", "/run/media/", "/mnt/"};

// The system's mount table.
inline constexpr std::string_view ProcMounts = "/proc/self/mounts";

// One DirMedia (Capacity 0) per line of a mount table in /proc/self/mounts
// form whose filesystem is supported and whose mount point (unescaped)
// begins with one of prefixes (empty: DefaultMountPrefixes), in table
// order; a mount point seen before is skipped. A line longer than 1 MiB
// ends the scan with what was found before it.
std::vector<MediaPtr> parseMounts(std::istream& in, const std::vector<std::string>& prefixes = {});

// A mount-table field with the kernel's octal escapes (\040 blank, \011 tab,
// \012 line feed, \134 backslash) decoded; a backslash not followed by three
// octal digits of a value up to 255 stays as it is.
std::string unescapeMountField(std::string_view field);

// Whether the comma-separated options hold option exactly ("ro" is not
// found in "errors=remount-ro").
bool hasMountOpt(std::string_view options, std::string_view option);

// parseMounts over the file at mounts (ProcMounts in the service; tests
// give fixture files); an unreadable file gives no candidates.
std::vector<MediaPtr> LinuxRemovableCandidates(const std::string& mounts = std::string(ProcMounts));

// The platform's candidates: LinuxRemovableCandidates of the system's table.
std::vector<MediaPtr> RemovableCandidates();

}  // namespace mizo::localaudit
