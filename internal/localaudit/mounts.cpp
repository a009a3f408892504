/*
 * Turns a mount table into the list of volumes that may serve as media. LinuxRemovableCandidates
 * opens the table, and parseMounts reads it line by line, keeping supported filesystems whose
 * mount point starts with one of the prefixes. Read-only volumes stay in the list, marked as such,
 * and are turned down later by validateMedia. A table that cannot be opened gives an empty list,
 * not an error.
 */
#include "internal/localaudit/mounts.h"

#include <fcntl.h>

#include <ext/stdio_filebuf.h>
#include <set>

namespace mizo::localaudit {
namespace {

constexpr size_t MaxLineBytes = 1 << 20;

// Reads one line without its line feed into *line, up to MaxLineBytes.
// False at the end of the input and for a line over the bound (which ends
// the scan).
bool ReadBoundedLine(std::istream& in, std::string* line) {
  line->clear();
  char c = 0;
  bool any = false;
  while (in.get(c)) {
    any = true;
    if (c == '\n') return true;
    if (line->size() == MaxLineBytes) return false;
    line->push_back(c);
  }
  // A last line without a line feed still counts; the end of input gives false when nothing was
  // read.
  return any;
}

bool IsFieldSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The line's first four fields; fewer than four gives false.
bool FirstFields(std::string_view line, std::string_view fields[4]) {
  size_t n = 0;
  size_t i = 0;
  while (n < 4) {
    while (i < line.size() && IsFieldSpace(line[i])) ++i;
    if (i == line.size()) return false;
    const size_t start = i;
    while (i < line.size() && !IsFieldSpace(line[i])) ++i;
    // The fields are views into line and become invalid when the next line is read.
    fields[n++] = line.substr(start, i - start);
  }
  return true;
}

bool IsOctalDigit(char c) { return c >= '0' && c <= '7'; }

}  // namespace

std::string unescapeMountField(std::string_view field) {
  if (field.find('\\') == std::string_view::npos) return std::string(field);
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && IsOctalDigit(field[i + 1]) && IsOctalDigit(field[i + 2]) &&
        IsOctalDigit(field[i + 3])) {
      // For example, \040 gives 0 * 64 + 4 * 8 + 0 = 32, a space. \400 would give 256, which fits
      // no byte, so its backslash is kept as it is.
      const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (value <= 255) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

bool hasMountOpt(std::string_view options, std::string_view option) {
  while (true) {
    const size_t comma = options.find(',');
    // Whole options are compared: "ro" is not found in "rw,errors=remount-ro". Without a further
    // comma, substr takes the rest.
    if (options.substr(0, comma) == option) return true;
    if (comma == std::string_view::npos) return false;
    options.remove_prefix(comma + 1);
  }
}

std::vector<MediaPtr> parseMounts(std::istream& in, const std::vector<std::string>& prefixes_in) {
  const std::vector<std::string>& prefixes = prefixes_in.empty() ? DefaultMountPrefixes : prefixes_in;
  std::vector<MediaPtr> out;
  std::set<std::string> seen;
  std::string line;
  while (ReadBoundedLine(in, &line)) {
    std::string_view fields[4];
    if (!FirstFields(line, fields)) continue;
    // Decoded before the prefix test and the duplicate check, so both work on the real path.
    std::string mount_point = unescapeMountField(fields[1]);
    const std::string_view fs_type = fields[2];
    if (NormalizeFilesystem(fs_type).empty()) continue;
    bool under_prefix = false;
    for (const std::string& p : prefixes) {
      if (mount_point.starts_with(p)) {
        under_prefix = true;
        break;
      }
    }
    if (!under_prefix) continue;
    // The first accepted line for a mount point wins; insert copies the path, so it can be moved
    // below.
    if (!seen.insert(mount_point).second) continue;
    out.push_back(std::make_shared<DirMedia>(std::move(mount_point), std::string(fs_type),
                                             hasMountOpt(fields[3], "ro")));
  }
  return out;
}

std::vector<MediaPtr> LinuxRemovableCandidates(const std::string& mounts) {
  const int fd = ::open(mounts.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  __gnu_cxx::stdio_filebuf<char> buf(fd, std::ios::in);  // closes fd
  std::istream in(&buf);
  return parseMounts(in);
}

std::vector<MediaPtr> RemovableCandidates() { return LinuxRemovableCandidates(); }

}  // namespace mizo::localaudit
