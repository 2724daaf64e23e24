#include "patch/apply_binary.hpp"

#include <vector>

#include "place/paths.hpp"
#include "place/place.hpp"

namespace niblo {

namespace {

constexpr std::size_t patch_block = std::size_t{1} << 16;

}  // namespace

fault patch_file_fault(const std::string& path, std::string why) {
  return fault::about(msg::bad_patch, path, std::move(why));
}

std::string patch_copy_dir(const apply_command& apply, const run_environment& env) {
  return env.temp_dir.empty() ? directory_of(apply.sources[0]) : env.temp_dir;
}

bool patch_bytes::failed() {
  why_ = reason_now();
  return false;
}

bool patch_bytes::read_through(const std::function<bool(std::string_view)>& take,
                               const std::string& dir, tmp_names& names) {
  const bool piped = opened_.file.is_pipe();
  if (piped && !copy_.create(dir, [&names] { return names.next(); })) return failed();
  std::string_view block = opened_.first;
  bool more = !opened_.whole;
  std::vector<char> buf(more ? patch_block : 0);
  for (;;) {
    size_ += block.size();
    if (piped && !copy_.file().write(block.data(), block.size())) return failed();
    // A patch refused on the way is read no further.
    if (!take(block) || !more) return true;
    const std::int64_t got = opened_.file.read(buf.data(), buf.size());
    if (got < 0) return failed();
    more = got == static_cast<std::int64_t>(buf.size());
    block = std::string_view(buf.data(), static_cast<std::size_t>(got));
  }
}

bool patch_bytes::read_at(unsigned char* to, std::size_t n, std::uint64_t at) {
  platform::file& f = copy_.owned() ? copy_.file() : opened_.file;
  const std::int64_t got = f.pread(to, n, static_cast<std::int64_t>(at));
  if (got == static_cast<std::int64_t>(n)) return true;
  if (got >= 0) {
    why_ = platform::describe(platform::error_of(platform::own_error::io));
    return false;
  }
  return failed();
}

fault build_fault(const apply_command& apply, build_end made, const std::string& work_path,
                  const std::string& why) {
  switch (made) {
    case build_end::read_failed: return fault::lead(said(msg::error_lead), apply.sources[0], why);
    case build_end::write_failed: return fault::lead(said(msg::error_colon_lead), work_path, why);
    case build_end::patch_failed: return patch_file_fault(apply.patch_path, why);
    case build_end::source_cut: return fault::line(msg::source_changed);
    case build_end::damaged:
    case build_end::ok: break;
  }
  return fault::line(msg::patch_damaged);
}

build_result built(build_end end) {
  if (end == build_end::ok || end == build_end::source_cut || end == build_end::damaged) {
    return {end, {}};
  }
  return {end, reason_now()};
}

expected<run_end> make_and_place(const apply_command& apply, const run_environment& env,
                                 run_files& files, attribute_resets& resets,
                                 const std::function<build_result(const placement_plan&)>& build,
                                 const std::function<void()>& show, printer& out) {
  const expected<placement_plan> placing = plan_change(apply, env, files, source_opened::already);
  if (!placing) {
    files.close_files();
    return placing.error();
  }
  const build_result result = build(*placing);
  const build_end made = result.end;
  const std::string& why = result.why;
  // A read that raced a cut may have brought zeros instead of the end: the handle tells.
  const source_state now =
      made == build_end::ok ? source_now(apply.sources[0], files) : source_state::unchanged;
  if (made == build_end::source_cut || now == source_state::cut) {
    stop s = stop_source_changed(files, false);
    files.close_files();
    return s;
  }
  if (made != build_end::ok) {
    fault f = build_fault(apply, made, files.work.path(), why);
    files.work.discard();
    files.close_files();
    return f;
  }
  show();
  // A source that grew or was replaced while it was read: the result holds every byte of
  // the file that was checked, and is kept, not placed.
  if (now == source_state::changed) {
    stop s = stop_source_changed(files, true);
    files.close_files();
    return s;
  }
  std::optional<stop> s = place_result(apply, env, *placing, files, resets, out);
  files.close_files();
  if (s) return std::move(*s);
  return run_end{run_status::ok, run_outcome::done};
}

}  // namespace niblo
