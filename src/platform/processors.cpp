#include "platform/processors.hpp"

#include <algorithm>
#include <charconv>

namespace niblo::platform {

namespace {

std::string_view trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::int64_t> whole_number(std::string_view s) {
  s = trimmed(s);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<cpu_quota> quota_of(std::optional<std::int64_t> quota,
                                  std::optional<std::int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return cpu_quota{*quota, *period};
}

// The pieces of `s` between the separator `sep`, empty pieces left out where `skip_empty`.
std::vector<std::string_view> split(std::string_view s, char sep, bool skip_empty) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = s.find(sep);
    const std::string_view piece = s.substr(0, at);
    if (!piece.empty() || !skip_empty) out.push_back(piece);
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool has(const std::vector<std::string_view>& list, std::string_view what) {
  return std::find(list.begin(), list.end(), what) != list.end();
}

// A path of mountinfo, where a space, tab, newline and backslash are written as \ooo.
std::string unescaped(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct mount {
  std::string root;   // the directory of the hierarchy seen at the mount point
  std::string point;  // where it is mounted
};

// The directories from the group at `path` (as /proc/self/cgroup names it, from the root
// of its hierarchy) up to the mount point, where the part of the hierarchy this process
// sees begins.
void add_dirs(const mount& m, std::string_view path, bool v2, std::vector<cgroup_dir>& out) {
  std::string_view below = path;
  if (m.root != "/") {
    // Mounted from a group further down: only a path inside it can be followed. A group
    // outside what the mount shows (the process moved out of it) leaves the mount's top.
    const bool inside = below.substr(0, m.root.size()) == m.root &&
                        (below.size() == m.root.size() || below[m.root.size()] == '/');
    below = inside ? below.substr(m.root.size()) : std::string_view{};
  }
  std::string dir = m.point;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  const std::size_t top = dir.size();
  for (const std::string_view part : split(below, '/', true)) {
    if (part == "." || part == "..") return;  // not a group path
    dir += '/';
    dir += part;
  }
  for (;;) {
    out.push_back({dir.empty() ? std::string("/") : dir, v2});
    if (dir.size() <= top) return;
    dir.resize(dir.rfind('/'));
  }
}

}  // namespace

unsigned processors_within(unsigned allowed, const std::vector<cpu_quota>& quotas) {
  std::int64_t n = std::max(allowed, 1u);
  for (const cpu_quota& q : quotas) {
    if (q.quota <= 0 || q.period <= 0) continue;
    n = std::min(n, std::max<std::int64_t>(q.quota / q.period, 1));
  }
  return static_cast<unsigned>(n);
}

std::optional<cpu_quota> parse_cpu_max(std::string_view text) {
  const std::vector<std::string_view> words = split(trimmed(text), ' ', true);
  if (words.empty() || words.size() > 2 || words[0] == "max") return std::nullopt;
  // The period may be left out when the quota is written; the system's default then holds.
  return quota_of(whole_number(words[0]),
                  words.size() == 2 ? whole_number(words[1]) : std::int64_t{100000});
}

std::optional<cpu_quota> parse_cfs_quota(std::string_view quota, std::string_view period) {
  return quota_of(whole_number(quota), whole_number(period));
}

std::vector<cgroup_dir> cpu_cgroup_dirs(std::string_view self_cgroup, std::string_view mountinfo) {
  std::optional<mount> v2_mount;
  std::optional<mount> cpu_mount;
  for (const std::string_view line : split(mountinfo, '\n', true)) {
    // id parent major:minor root mount-point options [optional fields...] - type source
    // super-options
    const std::vector<std::string_view> f = split(line, ' ', true);
    const auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    if (f.size() < 5 || dash == f.end() || f.end() - dash < 4 || dash - f.begin() < 6) {
      continue;
    }
    const std::string_view type = dash[1];
    const mount m{unescaped(f[3]), unescaped(f[4])};
    if (type == "cgroup2" && !v2_mount) v2_mount = m;
    if (type == "cgroup" && !cpu_mount && has(split(dash[3], ',', true), "cpu")) cpu_mount = m;
  }
  std::vector<cgroup_dir> out;
  for (const std::string_view line : split(self_cgroup, '\n', true)) {
    // hierarchy-id:controllers:path, the v2 hierarchy as 0::path
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (id == "0" && controllers.empty()) {
      if (v2_mount) add_dirs(*v2_mount, path, true, out);
    } else if (has(split(controllers, ',', true), "cpu")) {
      if (cpu_mount) add_dirs(*cpu_mount, path, false, out);
    }
  }
  return out;
}

}  // namespace niblo::platform
