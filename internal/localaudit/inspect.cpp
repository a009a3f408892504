/*
 * Fills an InspectReport from a medium's properties and a listing of its root, and renders it as
 * text. Inspect goes one level down, only into folders with a card name, and sorts entries by
 * suffix without reading any file. String passes the root and the listed names through Shown, so
 * that a name cannot forge a report line.
 */
#include "internal/localaudit/inspect.h"

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/localaudit/layout.h"
#include "internal/localaudit/medium.h"

namespace mizo::localaudit {
namespace {

// A name as the report shows it: as it is, or, when it holds a control
// character (a medium's file name could otherwise start a line of its own
// in the report), quoted with Go's escapes.
std::string Shown(std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    // Decodes whole characters, not bytes: C2 85 is the control character U+0085, while the byte
    // 85 can also be part of a printable letter, as in C3 85.
    const base::DecodedRune r = base::DecodeRune(name.substr(i));
    if (r.rune < 0x20 || (r.rune >= 0x7F && r.rune <= 0x9F)) return base::Quote(name);
    i += static_cast<std::size_t>(r.width);
  }
  return std::string(name);
}

std::string ShownList(const std::vector<std::string>& names) {
  std::vector<std::string> shown;
  shown.reserve(names.size());
  // Each name is quoted by itself before joining, so one bad name leaves the others as they are.
  for (const std::string& n : names) shown.push_back(Shown(n));
  return base::FormatList(shown);
}

}  // namespace

base::Result<InspectReport> Inspect(const Media& media) {
  InspectReport r;
  r.Root = media.Root();
  r.Filesystem = media.FilesystemType();
  // An unsupported filesystem is only reported here; the inspection goes on.
  r.Supported = !NormalizeFilesystem(r.Filesystem).empty();
  r.Writable = media.Writable();
  r.FreeBytes = media.AvailableBytes();

  MediumDir root = MIZO_TRY(MediumDir::OpenRoot(r.Root));
  const std::vector<base::DirEntry> entries = MIZO_TRY(root.List());
  for (const base::DirEntry& e : entries) {
    if (e.IsDir() && IsCardFolderName(e.name)) {
      // Recorded before the folder is opened, so one that cannot be read is still listed, just
      // without files.
      r.UIDFolders.push_back(e.name);
      auto folder = root.Open(e.name);
      auto inner = folder ? folder->List() : base::Result<std::vector<base::DirEntry>>{};
      if (!inner) continue;
      for (const base::DirEntry& f : *inner) {
        if (f.name.ends_with(ARPSuffix)) {
          r.ARPFiles.push_back(e.name + "/" + f.name);
        } else if (f.name.ends_with(PackageSuffix)) {
          // The first package creates the map entry, so a folder without packages has no count at
          // all, not a zero.
          ++r.PackageCounts[e.name];
        }
      }
    } else if (e.name.ends_with(CommandsSuffix)) {
      // Only the name is checked, so a folder called ".commands" is listed too.
      r.CommandsFiles.push_back(e.name);
    } else if (e.name.ends_with(ResultsSuffix)) {
      r.ResultsFiles.push_back(e.name);
    }
  }
  return r;
}

std::string InspectReport::String() const {
  std::string counts = "map[";
  bool first = true;
  // The map iterates in key order, giving for example "map[A:1 B:2]". Keys set by Inspect have
  // passed IsCardFolderName and need no quoting.
  for (const auto& [uid, n] : PackageCounts) {
    if (!first) counts += ' ';
    first = false;
    counts += fmt::format("{}:{}", uid, n);
  }
  counts += ']';
  return fmt::format(
      "Media: {}\n"
      "Filesystem: {} (supported={}, writable={})\n"
      "Free bytes: {}\n"
      "Commands files: {}\n"
      "Results files: {}\n"
      "UID folders: {}\n"
      "ARP files: {}\n"
      "Package counts: {}\n",
      Shown(Root), Filesystem, Supported, Writable, FreeBytes, ShownList(CommandsFiles), ShownList(ResultsFiles),
      ShownList(UIDFolders), ShownList(ARPFiles), counts);
}

}  // namespace mizo::localaudit
